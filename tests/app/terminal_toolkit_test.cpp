#include "shell/terminal/terminal_toolkit.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "qr_test_support.h"
#include "shell/logic/mode_display.h"
#include "shell/terminal/half_block_qr.h"

namespace lecternix {
namespace {

class IgnoredActions : public ReceiverActions {
public:
    void promptAccessibility() override {}
    void modeChanged() override {}
    void copyPairingLink() override {}
    void createCloudRoom() override {}
    void joinEnteredPin() override {}
    void showPairingWindow() override {}
    void testNextSlide() override {}
    void testPrevSlide() override {}
    void testBlackout() override {}
    void showKeyboardHelp() override {}
    void editCloudRelay() override {}
    void selectKeyProfile(KeyProfile) override {}
    KeyProfile activeKeyProfile() const override { return KeyProfile::Arrows; }
    void showSlideNumberOnCloudPhones(bool) override {}
    bool slideNumberShownOnCloudPhones() const override { return false; }
};

// The displays the delegate derives for the LAN link and for a cloud room.
ModeDisplay lanDisplay(std::string_view link, std::uint16_t port) {
    // The fields are positional. The leading 0 is the LAN segment's index, and the two empty
    // strings after the link are the cloud PIN and cloud link.
    return modeDisplay({0, link, "", "", "10.0.0.5", port, "abcdefgh"});
}

ModeDisplay cloudDisplay(std::string_view pin, std::string_view link) {
    // Index 1 is the cloud segment, so the LAN link and address stay empty. An empty PIN stands
    // for a room that is still being made.
    return modeDisplay({1, "", pin, link, "", 8788, "abcdefgh"});
}

// getline drops the newline and adds no entry for a trailing one, so "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

class TerminalToolkitTest : public testing::Test {
protected:
    // Output taken since the last call.
    std::string takeOutput() {
        std::string text = out_.str();
        // str() only copies the text; without this reset the next call would return the old output
        // again.
        out_.str({});
        return text;
    }

    // Declaration order matters here: the toolkit is built on out_, and parts_ is built from
    // toolkit_ and actions_, so each must come after what it uses.
    std::ostringstream out_;
    IgnoredActions actions_;
    TerminalShellToolkit toolkit_{out_, false, "/usr/share/doc/lecternix-receiver/keyboard.html"};
    ReceiverWindowParts parts_ = toolkit_.buildReceiverWindow(actions_);
};

TEST_F(TerminalToolkitTest, BuiltWindowStartsLikeThePairingWindowAndPrintsNothing) {
    ASSERT_NE(parts_.window, nullptr);
    EXPECT_EQ(parts_.modeSegment->selectedIndex(), 0);
    EXPECT_TRUE(parts_.cloudControlsRow->isHidden());
    EXPECT_FALSE(parts_.qrImageView->qrImage().has_value());
    EXPECT_EQ(parts_.accessLabel->text(), "Checking keyboard access...");
    EXPECT_EQ(parts_.accessButton->title(), "Grant Permission");
    EXPECT_EQ(parts_.primaryCodeLabel->text(), "Starting local receiver...");
    EXPECT_EQ(parts_.logLabel->text(),
              "Ready \u00b7 Keep Impress, Google Slides, or a PDF viewer in foreground when "
              "presenting.");
    // Raising the window must not print either, so it comes before the output check.
    parts_.window->bringToFront();
    EXPECT_EQ(takeOutput(), "");
}

TEST_F(TerminalToolkitTest, ListenerReadyPrintsLinkLineThenItsQrCode) {
    const std::string link = "http://10.0.0.5:8788/?k=abcdefgh";
    const QrImage qr = test::encodeQr(link);

    // The display refresh hands over the display, then the image.
    parts_.modeDisplayView->showModeDisplay(lanDisplay(link, 8788));
    parts_.qrImageView->setQrImage(qr);

    const std::string qrText = renderHalfBlockQr(qr);
    EXPECT_EQ(takeOutput(), "LAN pairing link: " + link + "\n" + qrText);
    // Each text line holds two module rows, and the quiet zone adds four rows above and four
    // below. The extra 1 rounds up: a 21-module code has 29 rows and takes 15 lines.
    EXPECT_EQ(lines(qrText).size(), static_cast<std::size_t>((qr.size + 8 + 1) / 2));

    // A refresh with the same link repeats nothing; a new port prints the new link and code.
    parts_.modeDisplayView->showModeDisplay(lanDisplay(link, 8788));
    parts_.qrImageView->setQrImage(qr);
    EXPECT_EQ(takeOutput(), "");

    const std::string moved = "http://10.0.0.5:8789/?k=abcdefgh";
    parts_.modeDisplayView->showModeDisplay(lanDisplay(moved, 8789));
    // The image follows its link here too, so the new code lands under the new link line.
    parts_.qrImageView->setQrImage(test::encodeQr(moved));
    EXPECT_EQ(takeOutput(),
              "LAN pairing link: " + moved + "\n" + renderHalfBlockQr(test::encodeQr(moved)));
}

TEST_F(TerminalToolkitTest, EmptyLinkAndNoImagePrintNothing) {
    parts_.modeDisplayView->showModeDisplay(lanDisplay("", 8788));
    // This is how the QR view is told that there is no code to show.
    parts_.qrImageView->setQrImage(std::nullopt);
    EXPECT_EQ(takeOutput(), "");
}

TEST_F(TerminalToolkitTest, EveryActivityTextAndEveryBannerChangeIsOneLine) {
    const std::string granted = "\U0001F7E2 Keyboard Access Active \u2014 Keystrokes enabled";
    const std::string missing = "\U0001F7E1 Grant keyboard access so Linux can press Slide keys";
    parts_.accessLabel->setText(missing);
    parts_.accessLabel->setTextColor(LabelColor::Orange);
    // The banner shows a state, so only a change prints: three setText calls on it give two lines,
    // and the colour change gives none.
    parts_.accessLabel->setText(missing);  // the periodic check repeats the same state
    parts_.logLabel->setText("[14:03:27] Sent NEXT via LAN Wi-Fi (#1)");
    // The activity line reports events, so equal text is printed again; two identical commands
    // within one second must both show.
    parts_.logLabel->setText("[14:03:27] Sent NEXT via LAN Wi-Fi (#1)");
    parts_.accessLabel->setText(granted);
    EXPECT_EQ(takeOutput(), missing + "\n" +
                                "[14:03:27] Sent NEXT via LAN Wi-Fi (#1)\n"
                                "[14:03:27] Sent NEXT via LAN Wi-Fi (#1)\n" +
                                granted + "\n");
    EXPECT_EQ(parts_.accessLabel->text(), granted);
}

TEST_F(TerminalToolkitTest, BannerToolTipIsPrintedOncePerNewTip) {
    const std::string limit = "Reaches X11 applications only; Wayland windows get no keys.";
    // An empty tip counts as nothing to say and must not produce a blank line.
    parts_.accessLabel->setToolTip("");
    parts_.accessLabel->setToolTip(limit);
    parts_.accessLabel->setToolTip(limit);
    parts_.logLabel->setToolTip("not printed: only the banner explains itself");
    EXPECT_EQ(takeOutput(), limit + "\n");
}

TEST_F(TerminalToolkitTest, ClipboardAndHelpBecomePrintedLines) {
    // A terminal has no clipboard here, so the text to copy is printed. The help line shows the
    // path given to the toolkit's constructor.
    toolkit_.copyToClipboard("http://10.0.0.5:8788/?k=abcdefgh");
    toolkit_.openKeyboardHelp();
    EXPECT_EQ(takeOutput(),
              "Pairing link to copy: http://10.0.0.5:8788/?k=abcdefgh\n"
              "Keyboard access help: /usr/share/doc/lecternix-receiver/keyboard.html\n");
}

TEST(TerminalToolkitColours, QrLinesAreFramedInWhiteOnBlack) {
    std::ostringstream out;
    IgnoredActions actions;
    TerminalShellToolkit toolkit(out, true, "");
    ReceiverWindowParts parts = toolkit.buildReceiverWindow(actions);
    const QrImage qr = test::encodeQr("x");
    // No display is shown first, so the output holds only the code's lines and can be compared
    // with the plain rendering one to one.
    parts.qrImageView->setQrImage(qr);
    const std::vector<std::string> printed = lines(out.str());
    const std::vector<std::string> plain = lines(renderHalfBlockQr(qr));
    // Must be an ASSERT, because the loop indexes `printed` by the size of `plain`.
    ASSERT_EQ(printed.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // 97 is bright white text, 40 a black background and 0 a reset. Each line carries its own
        // pair, so the colours never run past its end.
        EXPECT_EQ(printed[i], "\x1b[97;40m" + plain[i] + "\x1b[0m");
    }
}

TEST(TerminalToolkitCloud, RoomDisplayPrintsPinLinkAndCodeWhenTheRoomChanges) {
    std::ostringstream out;
    IgnoredActions actions;
    // The fourth argument makes the window start in cloud mode, which the selected segment
    // confirms.
    TerminalShellToolkit toolkit(out, false, "", true);
    ReceiverWindowParts parts = toolkit.buildReceiverWindow(actions);
    EXPECT_EQ(parts.modeSegment->selectedIndex(), 1);
    const auto takeOutput = [&out] {
        std::string text = out.str();
        out.str({});
        return text;
    };

    // The window's cloud display of a waiting, then a created room, in refresh order.
    parts.modeDisplayView->showRoomProgress("Creating Cloud Room...");
    parts.modeDisplayView->showModeDisplay(cloudDisplay("", ""));
    // One line comes from the progress call and one from the display whose PIN is still empty; no
    // PIN or link line may appear yet.
    EXPECT_EQ(takeOutput(), "Creating Cloud Room...\nConnecting Cloud Room...\n");

    const std::string link = "https://relay.example/?room=K7Q2ZP";
    parts.modeDisplayView->showModeDisplay(cloudDisplay("K7Q2ZP", link));
    parts.qrImageView->setQrImage(test::encodeQr(link));
    EXPECT_EQ(takeOutput(), "Cloud room PIN: K7Q2ZP\nCloud room link: " + link + "\n" +
                                renderHalfBlockQr(test::encodeQr(link)));

    // The same room refreshed again prints nothing; a room without a link prints the hint.
    parts.modeDisplayView->showModeDisplay(cloudDisplay("K7Q2ZP", link));
    parts.qrImageView->setQrImage(test::encodeQr(link));
    EXPECT_EQ(takeOutput(), "");
    // The changed PIN causes the new output. With no link there is nothing to encode, so the hint
    // repeats the PIN to type in.
    parts.modeDisplayView->showModeDisplay(cloudDisplay("AB12CD", ""));
    EXPECT_EQ(
        takeOutput(),
        "Cloud room PIN: AB12CD\nEnter PIN AB12CD on the relay's page in your phone's browser\n");
}

}  // namespace
}  // namespace lecternix
