/*
 * Pins the wording of the Mac and Linux text sets and checks that the Linux one reaches the places
 * that show it. Mac texts are compared with literals, while the Linux set is held to matching
 * openings, endings and lengths and to words it must not contain. The fixture tests then build an
 * AppDelegate over a Qt or terminal toolkit with fake services, flip the fake keyboard's trusted
 * flag, refresh the banner and read back labels or output. The last test needs no delegate: it
 * searches the handset page and hands request text straight to the LAN server's router.
 */
#include "product/platform_texts.h"

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QWidget>

#include "lan/handset_page.h"
#include "lan/lan_http_server.h"
#include "recording_actions.h"
#include "shell/desktop/qt_menu_toolkit.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/logic/app_delegate.h"
#include "shell/terminal/terminal_toolkit.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using testing::ManualExecutor;
using testing::ManualTimerScheduler;
using testing::RecordingKeyboard;

// The macOS receiver's texts, as that receiver shows them.
TEST(PlatformTexts, MacSetKeepsTheMacReceiversTexts) {
    const struct {
        const char* place;
        std::string_view text;
        std::string_view expected;
    } places[] = {
        {"status platform", kMacTexts.statusPlatform, "macos"},
        {"subtitle", kMacTexts.subtitle,
         "Control Apple Keynote, Microsoft PowerPoint, Google Slides & PDFs from your phone."},
        {"banner granted", kMacTexts.accessGranted,
         "\U0001F7E2 Accessibility Active \u2014 Keystrokes enabled"},
        {"banner missing", kMacTexts.accessMissing,
         "\U0001F7E1 Grant Accessibility so Mac can press Slide keys"},
        {"first activity line", kMacTexts.readyActivity,
         "Ready \u00B7 Keep PowerPoint, Keynote, or Google Slides in foreground when presenting."},
        {"status menu item", kMacTexts.authorizeMenuItem, "Authorize Accessibility..."},
        {"page top bar", kMacTexts.pageTopBar, "LECTERNIX \u00B7 MAC LAN"},
        {"page status line", kMacTexts.pageConnected,
         "Connected to Mac Receiver \u00B7 Zero Dongle"},
        {"banner before the first check", kMacTexts.accessChecking,
         "Checking Accessibility permission..."},
        {"refused key", kMacTexts.refusal,
         "Grant Accessibility permission first so macOS allows slide keystrokes."},
        {"page receiver name", kMacTexts.pageReceiverName, "Mac"},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every changed text, and
    // the trace says which place each belongs to.
    for (const auto& p : places) {
        SCOPED_TRACE(p.place);
        EXPECT_EQ(p.text, p.expected);
    }
    const std::string page = handsetPageFor(kMacTexts);
    EXPECT_NE(page.find("<span>LECTERNIX \u00B7 MAC LAN</span><span id=\"lat\">"),
              std::string::npos);
    EXPECT_NE(page.find("<div id=\"status\">Connected to Mac Receiver \u00B7 Zero Dongle</div>"),
              std::string::npos);
    // The receiver name lands inside a quoted string of the page's script, so the search includes
    // the quotes and the ms expression around it.
    EXPECT_NE(page.find("' to Mac (' + ms + 'ms)'"), std::string::npos);
    // This holds only while no Mac text contains an at sign itself; such a text would fail here
    // even with each marker filled.
    EXPECT_EQ(page.find('@'), std::string::npos) << "a marker was left unfilled";
}

// Each set has the same shape: the banner's emoji, the page's frame around the platform's name,
// a menu text ending in three full stops.
TEST(PlatformTexts, LinuxSetHasTheShapeOfTheMacSet) {
    // No length check is needed: substr clamps the count, so a text shorter than the head yields
    // the whole text, which then compares unequal.
    const auto startsWith = [](std::string_view text, std::string_view head) {
        return text.substr(0, head.size()) == head;
    };
    // The size check must come first. With a 2-byte text and a 3-byte tail the unsigned
    // subtraction would wrap to a huge offset and substr would throw std::out_of_range.
    const auto endsWith = [](std::string_view text, std::string_view tail) {
        return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
    };
    EXPECT_TRUE(startsWith(kLinuxTexts.accessGranted, "\U0001F7E2 "));
    EXPECT_TRUE(startsWith(kLinuxTexts.accessMissing, "\U0001F7E1 "));
    EXPECT_TRUE(endsWith(kLinuxTexts.accessGranted, " \u2014 Keystrokes enabled"));
    EXPECT_TRUE(endsWith(kLinuxTexts.accessMissing, " can press slide keys"));
    EXPECT_TRUE(startsWith(kLinuxTexts.notReadyActivity, "Not ready \u00B7 "));
    EXPECT_TRUE(startsWith(kLinuxTexts.readyActivity, "Ready \u00B7 Keep "));
    EXPECT_TRUE(endsWith(kLinuxTexts.subtitle, " from your phone."));
    EXPECT_TRUE(endsWith(kLinuxTexts.authorizeMenuItem, "..."));
    EXPECT_TRUE(startsWith(kLinuxTexts.pageTopBar, "LECTERNIX \u00B7 "));
    EXPECT_TRUE(endsWith(kLinuxTexts.pageConnected, " Receiver \u00B7 Zero Dongle"));
    // Lines of about the seed's length: the subtitle and the activity line fit their two lines.
    EXPECT_LE(kLinuxTexts.subtitle.size(), kMacTexts.subtitle.size());
    // Sizes count bytes, not characters, so in UTF-8 the middle dot counts as two. The Mac line is
    // 82 bytes, which lets the Linux line reach 86.
    EXPECT_LE(kLinuxTexts.readyActivity.size(), kMacTexts.readyActivity.size() + 4);
    // Comparing addresses proves that kPlatformTexts is the Linux object itself, not a copy with
    // equal texts.
    EXPECT_EQ(&kPlatformTexts, &kLinuxTexts);
}

// There is no Lecternix phone app and no Mac here: the phone uses its browser.
TEST(PlatformTexts, LinuxSetNamesNoAppAndNoMac) {
    for (const std::string_view text :
         {kLinuxTexts.subtitle, kLinuxTexts.accessGranted, kLinuxTexts.accessMissing,
          kLinuxTexts.refusal, kLinuxTexts.readyActivity, kLinuxTexts.notReadyActivity,
          kLinuxTexts.scanInstructions, kLinuxTexts.pinEntryPrefix, kLinuxTexts.pinEntrySuffix}) {
        SCOPED_TRACE(std::string(text));
        // The leading space and lower case matter: a capitalised product name such as "Apple
        // Keynote" passes, but any word starting with "app" after a space fails.
        EXPECT_EQ(text.find(" app"), std::string_view::npos);
        EXPECT_EQ(text.find("Mac"), std::string_view::npos);
        // The Mac banner writes "Slide keys" with a capital; the shape test above requires the
        // lower-case form here.
        EXPECT_EQ(text.find("Slide keys"), std::string_view::npos);
    }
    EXPECT_NE(kLinuxTexts.scanInstructions.find("browser"), std::string_view::npos);
    EXPECT_NE(kLinuxTexts.pinEntrySuffix.find("browser"), std::string_view::npos);
}

// Finds the label by its Qt object name, at any depth below the window. A missing label gives "<no
// accessLabel>" or the like, so the comparison fails with a readable message instead of
// dereferencing null.
std::string qtText(QWidget& window, const char* name) {
    const auto* label = window.findChild<QLabel*>(name);
    return label ? label->text().toStdString() : std::string("<no ") + name + ">";
}

// Looks for an exact match among the menu's own actions; entries inside submenus are not searched.
bool menuHolds(const QMenu& menu, std::string_view text) {
    for (const QAction* action : menu.actions()) {
        if (action->text().toStdString() == text) return true;
    }
    return false;
}

// Each Linux text where the receiver shows it: the Qt window and tray menu, the terminal view,
// the handset page and the status route.
class LinuxTextsInPlace : public ::testing::Test {
protected:
    // Runs setupWindow() before returning, so callers can read the labels at once. The toolkit is
    // passed by reference; each test declares it before the delegate, so it is destroyed after it.
    std::shared_ptr<AppDelegate> delegateOver(ShellToolkit& toolkit) {
        auto delegate = std::make_shared<AppDelegate>(
            testing::fakeServices(executor, timers, keyboard, toolkit));
        delegate->setupWindow();
        return delegate;
    }

    // As fixture members these outlive the toolkit and delegate that a test body creates over
    // them.
    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
};

TEST_F(LinuxTextsInPlace, Window) {
    QtShellToolkit toolkit{""};
    const auto delegate = delegateOver(toolkit);
    QWidget& window = *toolkit.builtWindow();
    // No refresh has run yet, so the banner still shows its checking text although the activity
    // line already says ready.
    EXPECT_EQ(qtText(window, "accessLabel"), kLinuxTexts.accessChecking);
    EXPECT_EQ(qtText(window, "subtitleLabel"), kLinuxTexts.subtitle);
    EXPECT_EQ(qtText(window, "logLabel"), kLinuxTexts.readyActivity);
    keyboard.trusted = false;
    delegate->refreshAccessibilityBanner();
    EXPECT_EQ(qtText(window, "accessLabel"), kLinuxTexts.accessMissing);
    // With the keyboard untrusted, the command replaces the activity line with the refusal.
    delegate->dispatchKeyCommand("next", "LAN");
    EXPECT_EQ(qtText(window, "logLabel"), kLinuxTexts.refusal);
    keyboard.trusted = true;
    delegate->refreshAccessibilityBanner();
    EXPECT_EQ(qtText(window, "accessLabel"), kLinuxTexts.accessGranted);

    // The menu is built apart from the delegate, with a recorder standing in for its actions.
    // Declaring the recorder first keeps it alive until the menu is gone.
    test::RecordingActions actions;
    const auto menu = buildStatusMenu(actions, [] {});
    EXPECT_TRUE(menuHolds(*menu, kLinuxTexts.authorizeMenuItem));
    EXPECT_FALSE(menuHolds(*menu, kMacTexts.authorizeMenuItem));
}

TEST_F(LinuxTextsInPlace, Terminal) {
    std::ostringstream out;
    TerminalShellToolkit toolkit(out, false, "/usr/share/doc/lecternix-receiver/keyboard.html");
    const auto delegate = delegateOver(toolkit);
    // The label already holds the ready text here, yet the exact output expected below starts with
    // the missing-access banner, so setup itself must print nothing.
    EXPECT_EQ(delegate->logLabel->text(), kLinuxTexts.readyActivity);
    keyboard.trusted = false;
    delegate->refreshAccessibilityBanner();
    // Granting access must print both lines again: the granted banner, then the ready line in
    // place of the not-ready one.
    keyboard.trusted = true;
    delegate->refreshAccessibilityBanner();
    // The first activity line follows the banner until something else is said.
    EXPECT_EQ(out.str(), std::string(kLinuxTexts.accessMissing) + "\n" +
                             std::string(kLinuxTexts.notReadyActivity) + "\n" +
                             std::string(kLinuxTexts.accessGranted) + "\n" +
                             std::string(kLinuxTexts.readyActivity) + "\n");
}

TEST_F(LinuxTextsInPlace, PageAndStatusRoute) {
    const std::string_view page = mobileHandsetHtml();
    EXPECT_NE(page.find("<span>" + std::string(kLinuxTexts.pageTopBar) + "</span>"),
              std::string_view::npos);
    EXPECT_NE(page.find("<div id=\"status\">" + std::string(kLinuxTexts.pageConnected) + "</div>"),
              std::string_view::npos);
    EXPECT_NE(page.find("' to " + std::string(kLinuxTexts.pageReceiverName) + " ('"),
              std::string_view::npos);
    // Case matters: this catches the upper-case "MAC" of the Mac top bar, not "Mac" elsewhere in
    // the page.
    EXPECT_EQ(page.find("MAC"), std::string_view::npos);
    EXPECT_EQ(page.find('@'), std::string_view::npos) << "a marker was left unfilled";

    // The request goes to the router as plain text, with the server's own token as k and a blank
    // line ending the headers, so the test opens no connection itself.
    const auto server = std::make_shared<LanHttpServer>(executor, keyboard);
    const std::string reply =
        server->router()
            .route("GET /api/lan-info?k=" + server->token() + " HTTP/1.1\r\n\r\n")
            .response;
    EXPECT_NE(reply.find(R"("platform":"linux")"), std::string::npos) << reply;
}

}  // namespace
}  // namespace lecternix
