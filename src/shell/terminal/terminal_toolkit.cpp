#include "shell/terminal/terminal_toolkit.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "shell/logic/receiver_texts.h"
#include "shell/terminal/half_block_qr.h"

namespace lecternix {
namespace {

void printLine(std::ostream& out, const std::string& line) {
    out << line << '\n';
    out.flush();
}

// A label that keeps its text and hands every new text to `onText`, when given.
class TerminalLabel : public LabelView {
public:
    explicit TerminalLabel(
        std::string text,
        std::function<void(const std::string& previous, const std::string& next)> onText = {})
        : text_(std::move(text)), onText_(std::move(onText)) {}

    void setText(const std::string& text) override {
        std::string previous = std::exchange(text_, text);
        if (onText_) onText_(previous, text_);
    }
    std::string text() const override { return text_; }
    void setTextColor(LabelColor) override {}
    // A tool tip says more about the text (the keyboard's limits, for the banner): printed once
    // for each new non-empty tip once `printToolTipsTo` named the stream.
    void setToolTip(const std::string& tip) override {
        if (toolTipOut_ != nullptr && !tip.empty() && tip != toolTip_) printLine(*toolTipOut_, tip);
        toolTip_ = tip;
    }
    void printToolTipsTo(std::ostream& out) { toolTipOut_ = &out; }

private:
    std::string text_;
    std::function<void(const std::string&, const std::string&)> onText_;
    std::string toolTip_;
    std::ostream* toolTipOut_ = nullptr;
};

class TerminalButton : public ButtonView {
public:
    explicit TerminalButton(std::string title) : title_(std::move(title)) {}
    void setHidden(bool hidden) override { hidden_ = hidden; }
    bool isHidden() const override { return hidden_; }
    std::string title() const override { return title_; }
    void setEnabled(bool enabled) override { enabled_ = enabled; }
    bool isEnabled() const override { return enabled_; }

private:
    std::string title_;
    bool hidden_ = false;
    bool enabled_ = true;
};

// Headless runs show one road for the whole run: 0 for the LAN link, 1 for the cloud room.
class TerminalSegment : public SegmentView {
public:
    explicit TerminalSegment(int index) : index_(index) {}
    int selectedIndex() const override { return index_; }

private:
    int index_;
};

class TerminalQrView : public ImageView {
public:
    TerminalQrView(std::ostream& out, bool ansiColours) : out_(out), ansiColours_(ansiColours) {}

    void setQrImage(const std::optional<QrImage>& image) override {
        if (image == image_) return;
        image_ = image;
        if (!image_) return;
        std::istringstream lines(renderHalfBlockQr(*image_));
        for (std::string line; std::getline(lines, line);) {
            out_ << (ansiColours_ ? "\x1b[97;40m" + line + "\x1b[0m" : line) << '\n';
        }
        out_.flush();
    }
    const std::optional<QrImage>& qrImage() const override { return image_; }

private:
    std::ostream& out_;
    bool ansiColours_;
    std::optional<QrImage> image_;
};

class TerminalTextInput : public TextInputView {
public:
    void setText(const std::string& text) override { text_ = text; }
    std::string text() const override { return text_; }

private:
    std::string text_;
};

class TerminalRow : public RowView {
public:
    explicit TerminalRow(bool hidden) : hidden_(hidden) {}
    void setHidden(bool hidden) override { hidden_ = hidden; }
    bool isHidden() const override { return hidden_; }

private:
    bool hidden_;
};

// Prints the mode display. A LAN run prints "LAN pairing link: " + link for every new link; a
// cloud run prints the room's PIN line and its link (or the hint to type the PIN) when the room
// changes, every new progress text while there is no room, and every new LAN link as its line
// without a QR code (the one QR code is the room's). `code` and `detail` start as the
// window's labels do.
class TerminalModeDisplay : public ModeDisplayView {
public:
    TerminalModeDisplay(std::ostream& out, bool cloudMode, std::string code, std::string detail)
        : out_(out), cloudMode_(cloudMode), code_(std::move(code)), detail_(std::move(detail)) {}

    void showModeDisplay(const ModeDisplay& display) override {
        const bool codeChanged = std::exchange(code_, display.primaryText) != display.primaryText;
        const bool detailChanged = std::exchange(detail_, display.detailText) != display.detailText;
        // Nothing to scan: the activity line (or stderr) has said why.
        if (display.qrText) return;
        if (!cloudMode_) {
            if (detailChanged && display.link)
                printLine(out_, "LAN pairing link: " + *display.link);
            return;
        }
        if (codeChanged) {
            printLine(out_, display.roomPin.empty() ? display.primaryText
                                                    : "Cloud room PIN: " + display.roomPin);
        }
        if (detailChanged && !display.roomPin.empty()) {
            printLine(out_,
                      display.link ? "Cloud room link: " + *display.link : display.detailText);
        }
    }

    void showRoomProgress(const std::string& text) override {
        if (cloudMode_ && std::exchange(code_, text) != text) printLine(out_, text);
    }

    // A LAN run prints the link with the mode display, before its QR code.
    void showLanLink(const std::string& link) override {
        if (cloudMode_ && std::exchange(lanLink_, link) != link) {
            printLine(out_, "LAN pairing link: " + link);
        }
    }

private:
    std::ostream& out_;
    bool cloudMode_;
    std::string code_;
    std::string detail_;
    std::string lanLink_;  // cloud runs: the LAN link printed last
};

// Owns every element; there is nothing to bring to the front.
class TerminalWindow : public WindowView {
public:
    TerminalWindow(std::ostream& out, bool ansiColours, bool cloudMode)
        : accessLabel_(std::string(kPlatformTexts.accessChecking),
                       [&out](const std::string& previous, const std::string& next) {
                           if (next != previous) printLine(out, next);
                       }),
          accessButton_(std::string(kGrantButtonTitle)),
          modeSegment_(cloudMode ? 1 : 0),
          qrImageView_(out, ansiColours),
          primaryCodeLabel_(std::string(kStartingText)),
          urlDetailLabel_(std::string(kPlatformTexts.scanInstructions)),
          logLabel_(std::string(kPlatformTexts.readyActivity),
                    [&out](const std::string&, const std::string& next) { printLine(out, next); }),
          cloudControlsRow_(true),
          copyButton_(std::string(kCopyButtonTitle)),
          modeDisplay_(out, cloudMode, std::string(kStartingText),
                       std::string(kPlatformTexts.scanInstructions)) {
        accessLabel_.printToolTipsTo(out);
    }

    void bringToFront() override {}

    // The parts of `window`, which it keeps.
    static ReceiverWindowParts parts(std::unique_ptr<TerminalWindow> window) {
        ReceiverWindowParts parts;
        parts.accessLabel = &window->accessLabel_;
        parts.accessButton = &window->accessButton_;
        parts.modeSegment = &window->modeSegment_;
        parts.qrImageView = &window->qrImageView_;
        parts.primaryCodeLabel = &window->primaryCodeLabel_;
        parts.urlDetailLabel = &window->urlDetailLabel_;
        parts.logLabel = &window->logLabel_;
        parts.pinInput = &window->pinInput_;
        parts.cloudControlsRow = &window->cloudControlsRow_;
        parts.copyButton = &window->copyButton_;
        parts.modeDisplayView = &window->modeDisplay_;
        parts.window = std::move(window);
        return parts;
    }

private:
    TerminalLabel accessLabel_;
    TerminalButton accessButton_;
    TerminalSegment modeSegment_;
    TerminalQrView qrImageView_;
    TerminalLabel primaryCodeLabel_;
    TerminalLabel urlDetailLabel_;
    TerminalLabel logLabel_;
    TerminalTextInput pinInput_;
    TerminalRow cloudControlsRow_;
    TerminalButton copyButton_;
    TerminalModeDisplay modeDisplay_;
};

}  // namespace

TerminalShellToolkit::TerminalShellToolkit(std::ostream& out, bool ansiColours,
                                           std::string keyboardHelpPath, bool cloudMode,
                                           std::string settingsPath)
    : out_(out),
      ansiColours_(ansiColours),
      keyboardHelpPath_(std::move(keyboardHelpPath)),
      cloudMode_(cloudMode),
      settingsPath_(std::move(settingsPath)) {}

ReceiverWindowParts TerminalShellToolkit::buildReceiverWindow(ReceiverActions&) {
    return TerminalWindow::parts(std::make_unique<TerminalWindow>(out_, ansiColours_, cloudMode_));
}

void TerminalShellToolkit::copyToClipboard(const std::string& text) {
    printLine(out_, "Pairing link to copy: " + text);
}

void TerminalShellToolkit::openKeyboardHelp() {
    printLine(out_, "Keyboard access help: " + keyboardHelpPath_);
}

void TerminalShellToolkit::askCloudRelay(const CloudRelayChoice&,
                                         std::function<void(const CloudRelayChoice&)>) {}

std::string TerminalShellToolkit::relaySetupHint() const {
    std::string hint = "start it with --relay https://your-relay";
    if (!settingsPath_.empty()) hint += ", or put relay = https://your-relay in " + settingsPath_;
    return hint;
}

}  // namespace lecternix
