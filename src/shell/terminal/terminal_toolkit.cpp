#include "shell/terminal/terminal_toolkit.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "shell/logic/receiver_texts.h"
#include "shell/terminal/half_block_qr.h"

namespace lecternix {
namespace {

void printLine(std::ostream& out, const std::string& line) {
    out << line << '\n';
    out.flush();
}

// The code line of the cloud display as the window shows it.
constexpr std::string_view kCloudPinPrefix = "CLOUD ROOM PIN: ";
constexpr std::string_view kCloudPinLine = "Cloud room PIN: ";
constexpr std::string_view kCloudLinkLine = "Cloud room link: ";
constexpr std::string_view kEnterPinPrefix = "Enter PIN ";

// "Cloud room PIN: " + PIN for a room; progress texts ("Creating Cloud Room...") as they are.
void printCloudCode(std::ostream& out, const std::string& code) {
    if (code.starts_with(kCloudPinPrefix)) {
        printLine(out, std::string(kCloudPinLine) + code.substr(kCloudPinPrefix.size()));
    } else {
        printLine(out, code);
    }
}

// The room's link, or the hint to type the PIN when the room has no link.
void printCloudDetail(std::ostream& out, const std::string& detail) {
    printLine(out,
              detail.starts_with(kEnterPinPrefix) ? detail : std::string(kCloudLinkLine) + detail);
}

// A label that keeps its text and hands every new text to `onText`.
class TerminalLabel : public LabelView {
public:
    TerminalLabel(std::string text,
                  std::function<void(const std::string& previous, const std::string& next)> onText)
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

private:
    std::string title_;
    bool hidden_ = false;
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

// Owns every element; there is nothing to bring to the front.
class TerminalWindow : public WindowView {
public:
    void bringToFront() override {}

    TerminalLabel accessLabel;
    TerminalButton accessButton;
    TerminalSegment modeSegment;
    TerminalQrView qrImageView;
    TerminalLabel primaryCodeLabel;
    TerminalLabel urlDetailLabel;
    TerminalLabel logLabel;
    TerminalTextInput pinInput;
    TerminalRow cloudControlsRow;

    TerminalWindow(std::ostream& out, bool ansiColours, bool cloudMode)
        : accessLabel(std::string(kAccessCheckingText),
                      [&out](const std::string& previous, const std::string& next) {
                          if (next != previous) printLine(out, next);
                      }),
          accessButton(std::string(kGrantButtonTitle)),
          modeSegment(cloudMode ? 1 : 0),
          qrImageView(out, ansiColours),
          primaryCodeLabel(std::string(kStartingText),
                           [&out, cloudMode](const std::string& previous, const std::string& next) {
                               if (cloudMode && next != previous) printCloudCode(out, next);
                           }),
          urlDetailLabel(
              std::string(kScanInstructionsText),
              [this, &out, cloudMode](const std::string& previous, const std::string& next) {
                  if (next.empty() || next == previous) return;
                  if (!cloudMode) {
                      printLine(out, "LAN pairing link: " + next);
                  } else if (primaryCodeLabel.text().starts_with(kCloudPinPrefix)) {
                      printCloudDetail(out, next);
                  }
              }),
          logLabel(std::string(kReadyText),
                   [&out](const std::string&, const std::string& next) { printLine(out, next); }),
          cloudControlsRow(true) {
        accessLabel.printToolTipsTo(out);
    }
};

}  // namespace

TerminalShellToolkit::TerminalShellToolkit(std::ostream& out, bool ansiColours,
                                           std::string keyboardHelpPath, bool cloudMode)
    : out_(out),
      ansiColours_(ansiColours),
      keyboardHelpPath_(std::move(keyboardHelpPath)),
      cloudMode_(cloudMode) {}

ReceiverWindowParts TerminalShellToolkit::buildReceiverWindow(ReceiverActions&) {
    return partsOfWindow(std::make_unique<TerminalWindow>(out_, ansiColours_, cloudMode_));
}

void TerminalShellToolkit::copyToClipboard(const std::string& text) {
    printLine(out_, "Pairing link to copy: " + text);
}

void TerminalShellToolkit::openKeyboardHelp() {
    printLine(out_, "Keyboard access help: " + keyboardHelpPath_);
}

}  // namespace lecternix
