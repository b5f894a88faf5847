/*
 * Checks the Qt menus and the menu-bar window by driving real QAction objects and comparing what
 * they cause. A test builds a menu against a recording actions object, reads its entries back as
 * text and shortcut, triggers them, and compares the calls recorded; quitting is counted apart,
 * through a callback. One test puts the real delegate behind the tray menu, with fake services, to
 * follow an entry through to the key press and log line. The window tests build the receiver
 * window twice, without and with the menu bar, then compare geometry and send keys.
 */
#include "shell/desktop/qt_menu_toolkit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include "recording_actions.h"
#include "shell/desktop/qt_shell_toolkit.h"
#include "shell/logic/app_delegate.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

// One menu entry as the user sees it: its text and shortcut, or "-" for a separator.
struct Entry {
    std::string text;
    std::string shortcut;
    // Compares both fields, so a vector comparison fails on a wrong shortcut as well as on a wrong
    // text or order.
    bool operator==(const Entry&) const = default;
};

// GoogleTest picks this up by argument-dependent lookup when it prints a mismatch, so it has to
// stay in the same namespace as Entry.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
    return out << '"' << e.text << "\" " << e.shortcut;
}

// Lists the actions in menu order. A submenu gives just its own title, as "Keys" does in the main
// menu, because the walk does not descend into it.
std::vector<Entry> entriesOf(const QMenu& menu) {
    std::vector<Entry> entries;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            entries.push_back({"-", ""});
        } else {
            // PortableText spells shortcuts the same on every platform and in every language, so
            // the tests can compare against literals such as "Ctrl+Q".
            entries.push_back(
                {action->text().toStdString(),
                 action->shortcut().toString(QKeySequence::PortableText).toStdString()});
        }
    }
    return entries;
}

// Returns the first action whose text matches exactly, with dots, ampersands and non-ASCII
// characters counting. A miss records a non-fatal failure and returns null, so the calling test
// keeps running.
QAction* find(const QMenu& menu, const char* text) {
    for (QAction* action : menu.actions()) {
        if (action->text() == QString::fromUtf8(text)) return action;
    }
    ADD_FAILURE() << "no entry " << text;
    return nullptr;
}

class MenusTest : public ::testing::Test {
protected:
    test::RecordingActions actions_;
    int quits_ = 0;
    // The callback writes to quits_, which is declared earlier and so is destroyed after the
    // toolkit. GoogleTest makes a new fixture for each test, so the count starts at 0 each time.
    QtMenuToolkit menus_{[this] { ++quits_; }};
};

TEST_F(MenusTest, MainMenuHasReceiverEditAndHelpWithTheirKeysAndActions) {
    menus_.buildMainMenu(actions_);
    QMenuBar* bar = menus_.mainMenuBar();
    ASSERT_NE(bar, nullptr);
    const QList<QAction*> top = bar->actions();
    ASSERT_EQ(top.size(), 3);
    EXPECT_EQ(top[0]->text(), "&Receiver");
    EXPECT_EQ(top[1]->text(), "Edit");
    EXPECT_EQ(top[2]->text(), "&Help");
    // The submenus are dereferenced just below, and other tests reach them by these positions: 0
    // for Receiver, 1 for Edit, 2 for Help.
    for (const QAction* entry : top) ASSERT_NE(entry->menu(), nullptr);
    QMenu& receiver = *top[0]->menu();
    QMenu& help = *top[2]->menu();

    EXPECT_EQ(entriesOf(receiver), (std::vector<Entry>{{"Show Lecternix Receiver", "Ctrl+1"},
                                                       {"Copy Pairing Link", ""},
                                                       {"-", ""},
                                                       {"Cloud Relay...", ""},
                                                       {"Keys", ""},
                                                       {"Show Slide Number on Cloud Phones", ""},
                                                       {"-", ""},
                                                       {"Quit Lecternix Receiver", "Ctrl+Q"}}));
    EXPECT_EQ(
        entriesOf(*top[1]->menu()),
        (std::vector<Entry>{{"Copy", "Ctrl+C"}, {"Paste", "Ctrl+V"}, {"Select All", "Ctrl+A"}}));
    EXPECT_EQ(entriesOf(help), (std::vector<Entry>{{"Keyboard Access Help...", "F1"},
                                                   {"About Lecternix Receiver", ""}}));

    // Holds the entries that map to one plain call. The Keys submenu, the slide number item and
    // the About box keep state of their own and have separate tests.
    const std::vector<std::pair<QMenu*, std::pair<const char*, const char*>>> wiring = {
        {&receiver, {"Show Lecternix Receiver", "showPairingWindow"}},
        {&receiver, {"Copy Pairing Link", "copyPairingLink"}},
        {&receiver, {"Cloud Relay...", "editCloudRelay"}},
        {&help, {"Keyboard Access Help...", "showKeyboardHelp"}},
    };
    for (const auto& [menu, entry] : wiring) {
        SCOPED_TRACE(entry.first);
        // Cleared on each round so that the comparison sees this entry's call alone, which also
        // catches an entry that sends two.
        actions_.calls.clear();
        find(*menu, entry.first)->trigger();
        EXPECT_EQ(actions_.calls, std::vector<std::string>{entry.second});
    }
    find(receiver, "Quit Lecternix Receiver")->trigger();
    EXPECT_EQ(quits_, 1);
}

// One profile checked at a time, the active one at first; a pick is sent to the receiver.
TEST_F(MenusTest, KeysSubmenuChecksTheActiveProfileAndSendsAPick) {
    for (const KeyProfile active : kAllKeyProfiles) {
        SCOPED_TRACE(std::string(keyProfileName(active)));
        // Each profile gets its own recorder and toolkit, so a menu is always built with the
        // profile already chosen and nothing carries over from the round before.
        test::RecordingActions actions;
        actions.selectKeyProfile(active);
        // Choosing the starting profile is itself recorded, and would otherwise stand ahead of the
        // pick in the list compared below.
        actions.calls.clear();
        QtMenuToolkit menus([] {});
        menus.buildMainMenu(actions);
        // The submenu is looked up by object name anywhere below the bar, so that name must stay
        // "keysMenu" even if the visible title changes.
        QMenu* keys = menus.mainMenuBar()->findChild<QMenu*>("keysMenu");
        ASSERT_NE(keys, nullptr);
        EXPECT_EQ(entriesOf(*keys),
                  (std::vector<Entry>{{"Arrows", ""}, {"Page Up\u2013Down", ""}}));
        QAction* arrows = find(*keys, "Arrows");
        QAction* pages = find(*keys, "Page Up\u2013Down");
        EXPECT_EQ(arrows->isChecked(), active == KeyProfile::Arrows);
        EXPECT_EQ(pages->isChecked(), active == KeyProfile::Pages);

        (active == KeyProfile::Arrows ? pages : arrows)->trigger();
        // Two unequal flags mean exactly one is checked. With Arrows active, the pick triggers the
        // pages item, and the one call expected is "selectKeyProfile pages".
        EXPECT_NE(arrows->isChecked(), pages->isChecked());
        EXPECT_EQ(actions.calls, std::vector<std::string>{active == KeyProfile::Arrows
                                                              ? "selectKeyProfile pages"
                                                              : "selectKeyProfile arrows"});
    }
}

// The slide number for cloud phones is one checkable item in the main menu and in the tray,
// checked as the receiver has it whenever either opens (the other may have changed it); a pick
// sends the new choice.
TEST_F(MenusTest, TheCloudSlideNumberItemShowsTheChoiceInBothMenusAndSendsAPick) {
    menus_.buildMainMenu(actions_);
    QMenu* receiver = menus_.mainMenuBar()->actions()[0]->menu();
    // Both menus share one actions object, which is how a choice made in the tray can reach the
    // main menu.
    auto tray = buildStatusMenu(actions_, [] {});
    const char* title = "Show Slide Number on Cloud Phones";
    QAction* inMenu = find(*receiver, title);
    QAction* inTray = find(*tray, title);
    ASSERT_NE(inMenu, nullptr);
    ASSERT_NE(inTray, nullptr);
    EXPECT_TRUE(inMenu->isCheckable());
    EXPECT_TRUE(inTray->isCheckable());
    EXPECT_FALSE(inMenu->isChecked()) << "off by default";
    EXPECT_FALSE(inTray->isChecked());

    inTray->trigger();
    EXPECT_EQ(actions_.calls, std::vector<std::string>{"showSlideNumberOnCloudPhones on"});
    EXPECT_FALSE(inMenu->isChecked()) << "until the main menu opens";
    // Emitting the signal by hand stands in for the user opening the menu, without a popup on
    // screen. The item takes the receiver's current choice at this point.
    Q_EMIT receiver->aboutToShow();
    EXPECT_TRUE(inMenu->isChecked());

    actions_.calls.clear();
    // Triggering flips the checked state, so "off" is sent only because the item was brought up to
    // date just before. Had it still been unchecked, the same pick would have sent "on".
    inMenu->trigger();
    EXPECT_EQ(actions_.calls, std::vector<std::string>{"showSlideNumberOnCloudPhones off"});
    Q_EMIT tray->aboutToShow();
    EXPECT_FALSE(inTray->isChecked());

    // A receiver started with the choice on shows it checked at once.
    test::RecordingActions on;
    on.showSlideNumberOnCloudPhones(true);
    EXPECT_TRUE(find(*buildStatusMenu(on, [] {}), title)->isChecked());
}

TEST_F(MenusTest, AboutNamesVersionLicenceAndProjectLink) {
    menus_.buildMainMenu(actions_);
    QMenu* help = menus_.mainMenuBar()->actions()[2]->menu();
    // The box does not exist until the entry is first picked.
    ASSERT_EQ(menus_.aboutBox(), nullptr);
    find(*help, "About Lecternix Receiver")->trigger();
    QMessageBox* about = menus_.aboutBox();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->windowTitle(), "About Lecternix Receiver");
    const QString text = about->text();
    EXPECT_TRUE(text.contains("1.0.0")) << text.toStdString();
    EXPECT_TRUE(text.contains("Licence: MIT")) << text.toStdString();
    EXPECT_TRUE(text.contains("<a href=\"https://lecternix.org\">")) << text.toStdString();
    // A second pick brings the same box forward rather than stacking another.
    find(*help, "About Lecternix Receiver")->trigger();
    // Comparing pointers shows that the box is reused, which equal text alone would not.
    EXPECT_EQ(menus_.aboutBox(), about);
    about->close();
    // Keeps processing events until the pointer is null or the wait times out, as the box need not
    // be gone by the time close() returns.
    QTRY_COMPARE(menus_.aboutBox(), nullptr);
}

TEST_F(MenusTest, StatusMenuEntriesInOrderEachSendingItsAction) {
    auto menu = buildStatusMenu(actions_, [this] { ++quits_; });
    EXPECT_EQ(entriesOf(*menu), (std::vector<Entry>{{"Open QR Pairing Window...", ""},
                                                    {"-", ""},
                                                    {"Test Next Slide (\u2192)", ""},
                                                    {"Test Previous Slide (\u2190)", ""},
                                                    {"Test Blackout (B)", ""},
                                                    {"-", ""},
                                                    {"Show Slide Number on Cloud Phones", ""},
                                                    {"-", ""},
                                                    {"Set Up Keyboard Access...", ""},
                                                    {"-", ""},
                                                    {"Quit Lecternix Receiver", "Ctrl+Q"}}));

    const std::vector<std::pair<const char*, const char*>> wiring = {
        {"Open QR Pairing Window...", "showPairingWindow"},
        {"Test Next Slide (\u2192)", "testNextSlide"},
        {"Test Previous Slide (\u2190)", "testPrevSlide"},
        {"Test Blackout (B)", "testBlackout"},
        {"Set Up Keyboard Access...", "promptAccessibility"},
    };
    for (const auto& [text, action] : wiring) {
        SCOPED_TRACE(text);
        actions_.calls.clear();
        find(*menu, text)->trigger();
        EXPECT_EQ(actions_.calls, std::vector<std::string>{action});
    }
    actions_.calls.clear();
    find(*menu, "Quit Lecternix Receiver")->trigger();
    EXPECT_EQ(quits_, 1);
    // Quit goes through the callback handed to buildStatusMenu and must not show up among the
    // recorded actions.
    EXPECT_TRUE(actions_.calls.empty());
}

// The test items name the keys they press: the arrows, or Page Down and Page Up, as the profile
// is at start and after it changed.
TEST_F(MenusTest, StatusMenuTestEntriesNameTheKeysOfTheProfile) {
    const struct {
        KeyProfile profile;
        const char* next;
        const char* prev;
    } profiles[] = {
        {KeyProfile::Arrows, "Test Next Slide (\u2192)", "Test Previous Slide (\u2190)"},
        {KeyProfile::Pages, "Test Next Slide (Page Down)", "Test Previous Slide (Page Up)"},
    };
    // Covers all four pairs of starting and current profile, with one menu built for each starting
    // profile.
    for (const auto& atStart : profiles) {
        actions_.selectKeyProfile(atStart.profile);
        auto menu = buildStatusMenu(actions_, [] {});
        for (const auto& now : profiles) {
            SCOPED_TRACE(std::string(keyProfileName(atStart.profile)) + " at start, " +
                         std::string(keyProfileName(now.profile)) + " now");
            // When the two profiles agree the menu is left untouched, so that round checks the
            // names given by buildStatusMenu itself.
            if (now.profile != atStart.profile) nameTestItems(*menu, now.profile);
            const std::vector<Entry> entries = entriesOf(*menu);
            // Guards the indexes below: the test items sit at 2 and 3, after the pairing entry and
            // a separator.
            ASSERT_GE(entries.size(), 4u);
            EXPECT_EQ(entries[2].text, now.next);
            EXPECT_EQ(entries[3].text, now.prev);
            // Drops the selectKeyProfile call made before the menu was built, and the calls of the
            // previous round.
            actions_.calls.clear();
            if (QAction* next = find(*menu, now.next)) next->trigger();
            if (QAction* prev = find(*menu, now.prev)) prev->trigger();
            EXPECT_EQ(actions_.calls, (std::vector<std::string>{"testNextSlide", "testPrevSlide"}));
            // Puts the starting names back for the next round. With Pages at start, the Arrows
            // round renames the items first, and the Pages round after it expects the Page Down
            // and Page Up names without renaming.
            nameTestItems(*menu, atStart.profile);
        }
    }
}

// Runs without the fixture because the real AppDelegate takes the place of the recorder. The fakes
// are declared before the delegate, so they are destroyed after this pointer to it.
TEST(StatusMenuWithDelegate, TestEntriesPressTheirKeysAsMenuTest) {
    lecternix::testing::ManualExecutor executor;
    lecternix::testing::ManualTimerScheduler timers;
    lecternix::testing::RecordingKeyboard keyboard;
    lecternix::testing::RecordingToolkit toolkit;
    auto delegate = std::make_shared<AppDelegate>(
        lecternix::testing::fakeServices(executor, timers, keyboard, toolkit, TimeOfDay{9, 5, 7}));
    delegate->setupWindow();
    auto menu = buildStatusMenu(*delegate, [] {});

    // The order matters: the number in the log line counts up across sends, from #1 to #3. The
    // fixed time 9, 5, 7 appears zero-padded as 09:05:07.
    const std::vector<std::pair<const char*, const char*>> entries = {
        {"Test Next Slide (\u2192)", "[09:05:07] Sent NEXT via Menu Test (#1)"},
        {"Test Previous Slide (\u2190)", "[09:05:07] Sent PREV via Menu Test (#2)"},
        {"Test Blackout (B)", "[09:05:07] Sent BLACKOUT via Menu Test (#3)"},
    };
    for (const auto& [text, line] : entries) {
        SCOPED_TRACE(text);
        find(*menu, text)->trigger();
        EXPECT_EQ(toolkit.window->logLabel.text(), line);
    }
    // Nothing is cleared between entries, so this one list checks the key of each entry and that
    // each was pressed once, in order.
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::LeftArrow, Key::LetterB}));
}

TEST_F(MenusTest, NoTrayHostMeansNoStatusItem) {
    // The offscreen platform has no system tray.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_EQ(menus_.buildStatusItem(actions_), nullptr);
}

// The window built with and without the menu bar, shown so that their layouts have run.
class WindowMenuBarTest : public MenusTest {
protected:
    // The menu bar is built first because the second window takes it in. builtWindow() gives the
    // window built last, so plain_ has to be read before the second build; read later, both
    // pointers would name the same window.
    void SetUp() override {
        menus_.buildMainMenu(actions_);
        plainParts_ = windows_.buildReceiverWindow(actions_);
        plain_ = windows_.builtWindow();
        parts_ = toolkit_.buildReceiverWindow(actions_);
        window_ = windows_.builtWindow();
        ASSERT_NE(plain_, nullptr);
        ASSERT_NE(window_, nullptr);
        plain_->show();
        window_->show();
        // Lets the pending show and layout events run, so the tests read final sizes and
        // positions.
        QApplication::processEvents();
    }

    QtShellToolkit windows_{""};
    // Wraps windows_ and menus_, so it must be declared after windows_; menus_ belongs to the base
    // class and is already constructed by then.
    MenuBarWindowToolkit toolkit_{windows_, menus_};
    ReceiverWindowParts plainParts_;
    ReceiverWindowParts parts_;
    QWidget* plain_ = nullptr;
    QWidget* window_ = nullptr;
};

TEST_F(WindowMenuBarTest, ContentKeepsItsSizeAndPlaceBelowTheMenuBar) {
    QMenuBar* bar = menus_.mainMenuBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->window(), window_);
    EXPECT_EQ(bar->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(bar->width(), 440);
    // Measured rather than written as a number, because it depends on the style and font. With a
    // bar 25 high, the window would have to be 440 by 585.
    const int barHeight = bar->height();
    EXPECT_GT(barHeight, 0);

    EXPECT_EQ(plain_->size(), QSize(440, 560));
    EXPECT_EQ(window_->size(), QSize(440, 560 + barHeight));
    EXPECT_EQ(window_->minimumSize(), window_->maximumSize());  // still not resizable

    // Every element sits where it sits in the plain window, moved down by the bar.
    const QList<QWidget*> elements = plain_->findChildren<QWidget*>();
    // Keeps the loop below from passing merely because the window had next to nothing in it.
    ASSERT_GT(elements.size(), 10);
    for (const QWidget* element : elements) {
        // Elements are paired between the windows by object name, so unnamed ones cannot be
        // matched, and hidden ones have no settled geometry to compare.
        if (element->objectName().isEmpty() || !element->isVisible()) continue;
        SCOPED_TRACE(element->objectName().toStdString());
        const QWidget* same = window_->findChild<QWidget*>(element->objectName());
        ASSERT_NE(same, nullptr);
        // mapTo gives the position relative to the whole window, however deeply the element is
        // nested. With a bar 25 high, an element at (20, 30) must be found at (20, 55).
        EXPECT_EQ(same->mapTo(window_, QPoint(0, 0)),
                  element->mapTo(plain_, QPoint(0, 0)) + QPoint(0, barHeight));
        EXPECT_EQ(same->size(), element->size());
    }
}

TEST_F(WindowMenuBarTest, EditEntriesActOnTheFocusedField) {
    const QList<QAction*> top = menus_.mainMenuBar()->actions();
    QMenu* edit = top[1]->menu();
    ASSERT_EQ(edit->title(), "Edit");
    auto* pin = window_->findChild<QLineEdit*>("pinInput");
    auto* link = window_->findChild<QLabel*>("urlDetailLabel");
    ASSERT_NE(pin, nullptr);
    ASSERT_NE(link, nullptr);
    // Shown before the PIN field is focused, as Qt gives keyboard focus only to visible widgets.
    window_->findChild<QWidget*>("cloudControlsRow")->show();

    pin->setText("ab12cd");
    pin->setFocus();
    find(*edit, "Select All")->trigger();
    EXPECT_EQ(pin->selectedText(), "ab12cd");
    find(*edit, "Copy")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "ab12cd");

    // Differs from the text copied just before, so the field can only end up with this value if
    // Paste reads the current clipboard.
    QApplication::clipboard()->setText("Q7K2MP");
    pin->clear();
    find(*edit, "Paste")->trigger();
    EXPECT_EQ(pin->text(), "Q7K2MP");

    // The selectable link line copies what Select All marked; Paste leaves it alone.
    link->setText("http://192.168.1.20:8788/?k=abcdefgh");
    link->setFocus();
    find(*edit, "Select All")->trigger();
    EXPECT_EQ(link->selectedText(), "http://192.168.1.20:8788/?k=abcdefgh");
    find(*edit, "Copy")->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "http://192.168.1.20:8788/?k=abcdefgh");
    find(*edit, "Paste")->trigger();
    EXPECT_EQ(link->text(), "http://192.168.1.20:8788/?k=abcdefgh");
    // The clipboard holds the link by now, so a paste that went to the previously focused field
    // would show up here.
    EXPECT_EQ(pin->text(), "Q7K2MP");
}

TEST_F(WindowMenuBarTest, KeysReachTheirEntriesWhileTheWindowIsActive) {
    window_->activateWindow();
    // Window shortcuts fire only in the active window, and activation may arrive some time after
    // the request, so the keys wait for it.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_));

    QTest::keyClick(window_, Qt::Key_1, Qt::ControlModifier);
    // The list is not cleared beforehand, so this also shows that building and showing the windows
    // recorded no action.
    EXPECT_EQ(actions_.calls, std::vector<std::string>{"showPairingWindow"});
    QTest::keyClick(window_, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits_, 1);

    // In the PIN field the standard editing keys do what the Edit entries do.
    window_->findChild<QWidget*>("cloudControlsRow")->show();
    auto* pin = window_->findChild<QLineEdit*>("pinInput");
    ASSERT_NE(pin, nullptr);
    pin->setFocus();
    QTest::keyClicks(pin, "K7Q2MP");
    QTest::keyClick(pin, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(pin->selectedText(), "K7Q2MP");
    QTest::keyClick(pin, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "K7Q2MP");
    // Emptied so that the text checked next can only have come from the paste.
    pin->clear();
    QTest::keyClick(pin, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(pin->text(), "K7Q2MP");
    // Still 1 from the Ctrl+Q above: none of the typing or editing keys triggered Quit again.
    EXPECT_EQ(quits_, 1);
}

}  // namespace
}  // namespace lecternix
