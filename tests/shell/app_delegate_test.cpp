/*
 * Runs an AppDelegate against fake keyboard, network, timers, executor and windows, so a test can
 * drive one step at a time and read its effect at once. The DelegateTest fixture owns the fakes,
 * and each delegate is built over them from an AppServices value. Work a delegate posts to the
 * main thread waits until executor.runAll(), and periodic work waits until timers.tick() with its
 * interval, so the order of these calls is part of what a test states. Settings such as the
 * focused window or the address lookup are read when the delegate is made and must be in place
 * before that. Later changes to the clock or to keyboard access take effect at the next command or
 * check.
 */
#include "shell/logic/app_delegate.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "lan/lan_responses.h"
#include "shell/logic/qr_image.h"
#include "support/fakes.h"
#include "support/recording_reply.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;
using testing::FakeLabel;
using testing::FakeListener;
using testing::FakeNetworkStack;
using testing::FakeWindow;
using testing::ManualExecutor;
using testing::ManualTimerScheduler;
using testing::RecordingKeyboard;
using testing::RecordingReply;
using testing::RecordingToolkit;

// The texts as the user sees them, spelled out by code point so a wrong character shows.
const std::string kGranted = "\U0001F7E2 Keyboard Access Active \u2014 Keystrokes enabled";
// The window's banner and the tray item are both compared with this text in full, so the two
// cannot drift apart unnoticed.
const std::string kMissing =
    "\U0001F7E1 Grant keyboard access so the receiver can press slide keys";
// One text with three uses: the activity line after a refusal, the error in that command's
// DispatchOutcome, and the end of the desktop notification, after "Slide key not pressed: ".
const std::string kRefusal = "Grant keyboard access first so Linux allows slide keystrokes.";
const std::string kCopied = "Copied pairing URL to clipboard.";

// A tray item that records what the delegate shows in it.
class RecordingStatusItem : public StatusItemView {
public:
    // Each call adds an entry even when the text repeats, so a test can tell a second identical
    // report from none: a launch without access and then a refused command give {kMissing,
    // kMissing}.
    void showAccess(const std::string& bannerText) override { access.push_back(bannerText); }
    void showKeyProfile(KeyProfile profile) override { profiles.push_back(profile); }
    std::vector<std::string> access;
    std::vector<KeyProfile> profiles;
};

// Records the menu calls and whether the window existed when each came.
class RecordingMenus : public MenuToolkit {
public:
    // The toolkit is kept by reference because its window pointer has to be read at the time of
    // each menu call, not when this object is made.
    explicit RecordingMenus(RecordingToolkit& toolkit) : toolkit_(toolkit) {}
    void buildMainMenu(ReceiverActions& actions) override {
        // The window pointer is null until a window has been built, so the recorded name carries
        // the order: a plain "main menu" proves that no window existed yet.
        calls.push_back(toolkit_.window ? "main menu after window" : "main menu");
        // Kept for its address alone, which the launch test compares with the delegate to show
        // that the menus act on that same object.
        actionsSeen = &actions;
    }
    std::unique_ptr<StatusItemView> buildStatusItem(ReceiverActions&) override {
        calls.push_back(toolkit_.window ? "status item after window" : "status item");
        auto item = std::make_unique<RecordingStatusItem>();
        // The raw pointer is taken before the return hands the item over. It is valid for as long
        // as the new owner keeps the item, so tests read it while their delegate lives.
        statusItem = item.get();
        return item;
    }
    std::vector<std::string> calls;
    ReceiverActions* actionsSeen = nullptr;
    RecordingStatusItem* statusItem = nullptr;  // the last item built, owned by the delegate

private:
    RecordingToolkit& toolkit_;
};

// The fakes are members while delegates are locals of the test bodies, so a delegate is destroyed
// before the fakes it points to. A test that needs its own address lookup, focused window or port
// report sets that member before calling makeDelegate, which puts them into the services once.
class DelegateTest : public ::testing::Test {
protected:
    // The fixture's fakes over `keys`, the clock reading `now` when asked.
    AppServices servicesOver(KeyboardService& keys) {
        auto services = testing::fakeServices(executor, timers, keys, toolkit);
        // Reading through `this` lets a test move the time under a delegate that already exists:
        // setting `now` to {14, 3, 28} makes the next activity line start with [14:03:28].
        services.clock = [this] { return now; };
        return services;
    }

    std::shared_ptr<AppDelegate> makeDelegate(MenuToolkit* menus = nullptr) {
        auto services = servicesOver(keyboard);
        services.network = &network;
        services.menus = menus;
        // The ports in the expected texts count from here: one failed listener leads to 40101, and
        // the seventh and last attempt is 40106.
        services.preferredPort = 40100;
        services.lanAddressLookup = addressLookup;
        // When the callback stays unset, the delegate has nobody to hand the text to and writes it
        // in the activity line instead. NoFreePortSaysWhichPortsWereTriedAndHowToPickOthers runs
        // both ways.
        if (reportsNoFreePort) {
            services.onNoFreePort = [this](const std::string& text) {
                noFreePortTexts.push_back(text);
            };
        }
        services.focusedWindow = focusedWindow;
        return std::make_shared<AppDelegate>(std::move(services));
    }

    // A delegate with its window built, as after launch but without the server.
    std::shared_ptr<AppDelegate> withWindow() {
        // The LAN server object exists from here on although nothing has started it, so tests can
        // already read its token or set its port.
        auto delegate = makeDelegate();
        delegate->setupWindow();
        return delegate;
    }

    // Needs setupWindow or a launch first, as the pointer is null before that. When a test builds
    // several delegates one after another, this is the window of the latest one, so a reference
    // taken earlier must not be mixed with it.
    FakeWindow& window() { return *toolkit.window; }

    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    FakeNetworkStack network;
    RecordingToolkit toolkit;
    // Most activity lines in these tests show this time as [14:03:27], since few of them change
    // it.
    TimeOfDay now{14, 3, 27};
    // By default the machine's real address is looked up. Tests that leave it so must build their
    // expected text from LanHttpServer::primaryLanIPv4() and not from a fixed address.
    std::function<std::optional<std::string>()> addressLookup = LanHttpServer::readPrimaryLanIPv4;
    std::vector<std::string> noFreePortTexts;
    bool reportsNoFreePort = true;  // false: the window's way, the activity line says it
    // Null stands for a desktop that cannot tell the window; a dispatch report then carries no
    // window.
    FocusedWindow* focusedWindow = nullptr;
};

// A desktop that tells the focused window's title, counting how often it was asked and
// noting how many keys had been asked for by then.
class FakeFocusedWindow : public FocusedWindow {
public:
    explicit FakeFocusedWindow(const RecordingKeyboard& keyboard) : keyboard_(keyboard) {}
    std::optional<std::string> focusedWindowTitle() override {
        ++asked;
        // The number of keys at the moment of the question shows the order of the two: after a
        // batch of two keys it must read 2, and a question asked too early would read 0.
        keysWhenAsked.push_back(keyboard_.pressed.size());
        return title;
    }
    std::optional<std::string> title;
    int asked = 0;
    std::vector<std::size_t> keysWhenAsked;

private:
    const RecordingKeyboard& keyboard_;
};

// One row of a sequence that must run in order on one delegate. The count, the refusals and the
// notices are running totals since the first row, while the key is what this row alone asked for,
// so inserting a row shifts the totals in the rows after it.
struct DispatchStep {
    const char* what;
    std::string command;
    std::string source;
    bool trusted;
    PressOutcome outcome;
    TimeOfDay time;
    std::optional<Key> expectedKey;  // the key asked for, if any
    std::string expectedLine;        // empty: the line keeps its text
    std::int64_t expectedCount;
    int expectedRefusals;  // quiet re-checks of access so far, one per refused command
    int expectedNotices;   // notifications so far, one per run of refusals
    DispatchOutcome expectedOutcome;
};

TEST_F(DelegateTest, DispatchesCommandsInOrderThroughOneSharedCount) {
    auto delegate = withWindow();
    window().logLabel.setText("before");
    const auto sent = PressOutcome::Sent;
    // The rows trace three rules. The name is checked before access, so the empty name without
    // access is still "Unknown cmd" and adds no re-check. The three refusals in a row raise the
    // re-checks to 1, 2 and 3 but the notices just to 1, and the refusal after a sent key opens a
    // new run with 4 and 2. The count moves on sent keys alone, so it stays at 3 over the missing
    // Escape key and goes to 4 with the next PREV.
    const DispatchStep steps[] = {
        {"first command",
         "next",
         "LAN Wi-Fi",
         true,
         sent,
         {14, 3, 27},
         Key::RightArrow,
         "[14:03:27] Sent NEXT via LAN Wi-Fi (#1)",
         1,
         0,
         0,
         {true, ""}},
        {"count shared across sources",
         "prev",
         "Menu Test",
         true,
         sent,
         {14, 3, 28},
         Key::LeftArrow,
         "[14:03:28] Sent PREV via Menu Test (#2)",
         2,
         0,
         0,
         {true, ""}},
        {"upper case is unknown",
         "NEXT",
         "LAN Wi-Fi",
         true,
         sent,
         {14, 3, 29},
         std::nullopt,
         "",
         2,
         0,
         0,
         {false, "Unknown cmd"}},
        {"padded name is unknown",
         " esc",
         "LAN Wi-Fi",
         true,
         sent,
         {14, 3, 29},
         std::nullopt,
         "",
         2,
         0,
         0,
         {false, "Unknown cmd"}},
        {"empty name is unknown",
         "",
         "LAN Wi-Fi",
         false,
         sent,
         {14, 3, 29},
         std::nullopt,
         "",
         2,
         0,
         0,
         {false, "Unknown cmd"}},
        {"refused without access",
         "blackout",
         "LAN Wi-Fi",
         false,
         sent,
         {14, 4, 0},
         std::nullopt,
         kRefusal,
         2,
         1,
         1,
         {false, std::string(kRefusal)}},
        {"each refused command re-checks, and the run is told once",
         "esc",
         "LAN Wi-Fi",
         false,
         sent,
         {14, 4, 1},
         std::nullopt,
         kRefusal,
         2,
         2,
         1,
         {false, std::string(kRefusal)}},
        {"a backend that cannot press refuses",
         "next",
         "LAN Wi-Fi",
         true,
         PressOutcome::CannotPress,
         {14, 4, 2},
         Key::RightArrow,
         kRefusal,
         2,
         3,
         1,
         {false, std::string(kRefusal)}},
        {"after a grant the count goes on without a gap",
         "blackout",
         "Cloud K7Q2ZP",
         true,
         sent,
         {21, 5, 3},
         Key::LetterB,
         "[21:05:03] Sent BLACKOUT via Cloud K7Q2ZP (#3)",
         3,
         3,
         1,
         {true, ""}},
        {"a key missing from the keymap is not sent and not counted",
         "esc",
         "Menu Test",
         true,
         PressOutcome::KeyUnavailable,
         {0, 0, 9},
         Key::Escape,
         "[00:00:09] ESC not sent via Menu Test (The keyboard layout has no Escape key)",
         3,
         3,
         1,
         {false, "The keyboard layout has no Escape key"}},
        {"the count goes on after a missing key",
         "prev",
         "Menu Test",
         true,
         sent,
         {0, 0, 10},
         Key::LeftArrow,
         "[00:00:10] Sent PREV via Menu Test (#4)",
         4,
         3,
         1,
         {true, ""}},
        {"a refusal after a press starts a new run, told again",
         "next",
         "LAN Wi-Fi",
         false,
         sent,
         {0, 0, 11},
         std::nullopt,
         kRefusal,
         4,
         4,
         2,
         {false, std::string(kRefusal)}},
    };
    // Carries the expected text from row to row: a row with an empty expectedLine is checked
    // against what the last writing row left, which catches an unknown command that touches the
    // line.
    std::string line = "before";
    for (const DispatchStep& step : steps) {
        SCOPED_TRACE(step.what);
        keyboard.trusted = step.trusted;
        keyboard.outcome = step.outcome;
        // Without this the list would hold the keys of earlier rows too, and the comparison below
        // with exactly one key would fail.
        keyboard.pressed.clear();
        now = step.time;

        const DispatchOutcome outcome = delegate->dispatchKeyCommand(step.command, step.source);

        EXPECT_EQ(outcome, step.expectedOutcome);
        if (step.expectedKey) {
            // Comparing the whole list also catches a key pressed twice, which a look at the last
            // entry would miss.
            EXPECT_EQ(keyboard.pressed, std::vector<Key>{*step.expectedKey});
        } else {
            EXPECT_TRUE(keyboard.pressed.empty());
        }
        if (!step.expectedLine.empty()) line = step.expectedLine;
        EXPECT_EQ(window().logLabel.text(), line);
        EXPECT_EQ(delegate->commandCount, step.expectedCount);
        EXPECT_EQ(keyboard.permissionRechecks, step.expectedRefusals);
        EXPECT_EQ(toolkit.notifications.size(), static_cast<std::size_t>(step.expectedNotices));
        // Nothing comes to the front over the show, and no consent dialog is asked for.
        EXPECT_EQ(keyboard.permissionRequests, 0);
        EXPECT_EQ(toolkit.helpOpened, 0);
        EXPECT_EQ(window().broughtToFront, 0);
    }
}

// The keys of a batch go to the keyboard in one call, yet each command gets its own answer. The
// missing B key fails in the middle and does not stop the Prev behind it.
TEST_F(DelegateTest, CommandsDispatchedTogetherShareOnePressAndKeepTheirOwnOutcomes) {
    auto delegate = withWindow();
    keyboard.missingKey = Key::LetterB;
    const Command commands[] = {Command::Next, Command::Blackout, Command::Prev};

    const std::vector<DispatchOutcome> outcomes =
        delegate->dispatchKeyCommands(commands, kLanSource);

    EXPECT_EQ(outcomes, (std::vector<DispatchOutcome>{
                            {true, ""}, {false, "The keyboard layout has no B key"}, {true, ""}}));
    // A single inner list with three keys means one request. The B key is in it because the
    // keyboard is what finds out that the key is missing.
    EXPECT_EQ(keyboard.batches,
              (std::vector<std::vector<Key>>{{Key::RightArrow, Key::LetterB, Key::LeftArrow}}));
    // Next takes #1 and Prev takes #2; Blackout between them uses up no number. The label shows
    // the last line written, which is Prev's.
    EXPECT_EQ(delegate->commandCount, 2);
    EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent PREV via LAN Wi-Fi (#2)");

    keyboard.trusted = false;
    const std::vector<DispatchOutcome> refused =
        delegate->dispatchKeyCommands(commands, kLanSource);
    EXPECT_EQ(refused, std::vector<DispatchOutcome>(3, {false, std::string(kRefusal)}));
    // Still the one batch from before: without access the keyboard is not asked to press anything.
    // The re-checks go up by one per command, while the three refusals form one run and give one
    // notification.
    EXPECT_EQ(keyboard.batches.size(), 1u);
    EXPECT_EQ(keyboard.permissionRechecks, 3);
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{"Slide key not pressed: " + kRefusal});
}

// No timer is ticked here and setupWindow leaves the banner unwritten, so the banner text can come
// only from the refusal itself. The user then need not wait for the next periodic check to see the
// button.
TEST_F(DelegateTest, RefusalLeavesTheBannerAskingAndTheMessageShown) {
    auto delegate = withWindow();
    keyboard.trusted = false;
    delegate->dispatchKeyCommand("next", kLanSource);
    EXPECT_EQ(window().accessLabel.text(), kMissing);
    EXPECT_FALSE(window().accessButton.hidden);
    EXPECT_EQ(window().logLabel.text(), kRefusal);
}

// The menu's test items share the dispatcher and the count with the other sources. The keyboard's
// list is not cleared between the calls, so it holds the three keys in order at the end.
TEST_F(DelegateTest, MenuTestActionsPressTheirKeysAsMenuTest) {
    auto delegate = withWindow();
    delegate->testNextSlide();
    EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent NEXT via Menu Test (#1)");
    delegate->testPrevSlide();
    EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent PREV via Menu Test (#2)");
    delegate->testBlackout();
    EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent BLACKOUT via Menu Test (#3)");
    EXPECT_EQ(keyboard.pressed, (std::vector<Key>{Key::RightArrow, Key::LeftArrow, Key::LetterB}));
}

TEST_F(DelegateTest, BannerFollowsAccessEveryCheck) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    FakeWindow& w = window();
    // Stops the test before entries()[0] is read from an empty list, and shows that the access
    // check is the one timer a launch without a cloud room starts.
    ASSERT_EQ(timers.entries().size(), 1u);
    EXPECT_EQ(timers.entries()[0]->interval, 1500ms);

    struct BannerCase {
        bool trusted;
        std::string text;
        LabelColor color;
        bool buttonHidden;
    };
    const BannerCase cases[] = {
        {false, kMissing, LabelColor::Orange, false},
        {true, kGranted, LabelColor::Green, true},
        {false, kMissing, LabelColor::Orange, false},
    };
    for (const BannerCase& c : cases) {
        SCOPED_TRACE(c.trusted ? "granted" : "withdrawn");
        keyboard.trusted = c.trusted;
        // The tick returns how many timers ran. A result of 1 proves that the check fired, so the
        // texts below are fresh and not left over from the round before.
        EXPECT_EQ(timers.tick(1500ms), 1);
        EXPECT_EQ(w.accessLabel.text(), c.text);
        EXPECT_EQ(w.accessLabel.color, c.color);
        EXPECT_EQ(w.accessButton.hidden, c.buttonHidden);
        EXPECT_EQ(w.accessButton.title(), "Grant Permission");
    }
    // The periodic check reads the state without requesting access; otherwise a consent dialog
    // could come up every 1.5 seconds.
    EXPECT_EQ(keyboard.permissionRequests, 0);
}

// An explicit request goes through in full even when access is already there: the request is made,
// the help opens and the banner is refreshed. The activity line is left alone, which the text
// "kept" shows.
TEST_F(DelegateTest, PromptRequestsAccessOpensHelpAndRefreshesEvenWhenGranted) {
    auto delegate = withWindow();
    keyboard.trusted = true;
    window().logLabel.setText("kept");
    delegate->promptAccessibility();
    EXPECT_EQ(keyboard.permissionRequests, 1);
    EXPECT_EQ(toolkit.helpOpened, 1);
    EXPECT_EQ(window().accessLabel.text(), kGranted);
    EXPECT_TRUE(window().accessButton.hidden);
    EXPECT_EQ(window().logLabel.text(), "kept");
}

TEST_F(DelegateTest, BannerCarriesTheBackendsLimitationAsTooltip) {
    class LimitedKeyboard : public RecordingKeyboard {
    public:
        std::string limitation() const override { return "Reaches X11 applications only."; }
    };
    LimitedKeyboard limited;
    // Built by hand because makeDelegate is tied to the fixture's own keyboard. `limited` is
    // declared first, so it outlives the delegate that refers to it.
    auto delegate = std::make_shared<AppDelegate>(servicesOver(limited));
    delegate->setupWindow();
    // setupWindow creates the label without a text or tooltip from the keyboard; this call fills
    // both. A backend with a limitation still gets the granted text, as the limitation is extra
    // information and not a refusal.
    delegate->refreshAccessibilityBanner();
    EXPECT_EQ(window().accessLabel.text(), kGranted);
    EXPECT_EQ(window().accessLabel.toolTip, "Reaches X11 applications only.");
}

TEST_F(DelegateTest, CopiesTheLinkOfTheSelectedMode) {
    struct CopyCase {
        const char* what;
        int index;
        std::string lanUrl;
        std::string cloudPairUrl;
        std::optional<std::string> copied;
        // Rows that leave this out expect silence: with no LAN link yet, copying writes neither
        // the clipboard nor the activity line. The cloud row gives its own text, because there the
        // user can do something about it.
        std::string said = "untouched";  // the activity line when nothing was copied
    };
    const std::string lan = "http://192.168.1.20:8788/?k=abcdefgh";
    const std::string room = "https://relay.example/?room=K7Q2ZP";
    // Index 1 means cloud and another index falls back to LAN, which the row with index 4 shows.
    // In the second row a cloud link is present but must not be copied in place of the absent LAN
    // link.
    const CopyCase cases[] = {
        {"LAN after the server started", 0, lan, room, lan},
        {"LAN before the server started", 0, "", room, std::nullopt},
        {"cloud with a room link", 1, lan, room, room},
        {"cloud before any room, no relay: says how to set one", 1, lan, "", std::nullopt,
         "No cloud relay set: set one in the test."},
        {"another index is LAN", 4, lan, room, lan},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.what);
        toolkit.clipboardWrites.clear();
        auto delegate = withWindow();
        window().logLabel.setText("untouched");
        // The segment is set without calling modeChanged, so copyPairingLink has to read the
        // selection itself at the time of the copy.
        window().modeSegment.index = c.index;
        delegate->lanUrl = c.lanUrl;
        delegate->cloudPairUrl = c.cloudPairUrl;

        delegate->copyPairingLink();

        if (c.copied) {
            EXPECT_EQ(toolkit.clipboardWrites, std::vector<std::string>{*c.copied});
            EXPECT_EQ(window().logLabel.text(), kCopied);
        } else {
            EXPECT_TRUE(toolkit.clipboardWrites.empty());
            EXPECT_EQ(window().logLabel.text(), c.said);
        }
    }
}

TEST_F(DelegateTest, ModeChangeShowsCloudControlsOnlyForIndexOne) {
    auto delegate = withWindow();
    FakeWindow& w = window();
    // No listener has reported ready here, so the link is put in by hand. Without it the LAN
    // rounds below would have no code to draw.
    delegate->lanUrl = "http://10.1.2.3:40100/?k=" + delegate->lanServer->token();

    // No room and no relay: the controls appear and the tab says how to set a relay in the
    // place of the LAN code, which cannot be copied from there.
    w.modeSegment.index = 1;
    // Setting the fake segment's index notifies nobody; this call stands for the click that the
    // real control would report.
    delegate->modeChanged();
    EXPECT_FALSE(w.cloudControlsRow.hidden);
    EXPECT_EQ(w.primaryCodeLabel.text(), "Cloud relay not set");
    EXPECT_EQ(w.urlDetailLabel.text(), "No cloud relay set: set one in the test.");
    EXPECT_EQ(w.qrImageView.placeholder, "No cloud relay set: set one in the test.");
    EXPECT_FALSE(w.qrImageView.image.has_value());
    EXPECT_FALSE(w.copyButton.enabled);

    // Starting from the cloud view, the first round proves that the "not set" text and placeholder
    // give way to the LAN code. 3 and -1 show that an index outside the two segments is treated as
    // LAN.
    for (int index : {0, 3, -1}) {
        SCOPED_TRACE(index);
        w.modeSegment.index = index;
        delegate->modeChanged();
        EXPECT_TRUE(w.cloudControlsRow.hidden);
        // rfind with position 0 is a prefix test. The rest of the line holds the machine's own
        // address, which differs from one machine to the next.
        EXPECT_EQ(w.primaryCodeLabel.text().rfind("LAN ", 0), 0u);
        EXPECT_EQ(w.urlDetailLabel.text(), delegate->lanUrl);
        EXPECT_EQ(w.qrImageView.image, generateQrImage(delegate->lanUrl));
    }

    // A known room is shown at once.
    delegate->cloudRoomPin = "K7Q2ZP";
    delegate->cloudPairUrl = "https://relay.example/?room=K7Q2ZP";
    w.modeSegment.index = 1;
    delegate->modeChanged();
    EXPECT_FALSE(w.cloudControlsRow.hidden);
    EXPECT_EQ(w.primaryCodeLabel.text(), "CLOUD ROOM PIN: K7Q2ZP");
    EXPECT_EQ(w.urlDetailLabel.text(), delegate->cloudPairUrl);
    EXPECT_EQ(w.qrImageView.image, generateQrImage(delegate->cloudPairUrl));
}

TEST_F(DelegateTest, RefreshShowsTheServersAddressPortAndToken) {
    auto delegate = withWindow();
    FakeWindow& w = window();
    delegate->lanServer->setPort(8791);
    // The two bytes \xC2\xB7 are the middle dot U+00B7 in UTF-8. A hex escape takes in every hex
    // digit that follows, so the space before KEY is also what ends it.
    const std::string expectedPrimary = "LAN " + LanHttpServer::primaryLanIPv4() +
                                        ":8791 \xC2\xB7 KEY " + delegate->lanServer->token();

    delegate->refreshModeDisplay();  // no link yet: the QR view is left alone
    EXPECT_EQ(w.primaryCodeLabel.text(), expectedPrimary);
    EXPECT_EQ(w.urlDetailLabel.text(), "");
    EXPECT_EQ(w.qrImageView.setCalls, 0);

    delegate->lanUrl = "http://192.168.1.20:8791/?k=" + delegate->lanServer->token();
    delegate->refreshModeDisplay();
    EXPECT_EQ(w.urlDetailLabel.text(), delegate->lanUrl);
    ASSERT_TRUE(w.qrImageView.image.has_value());
    EXPECT_EQ(w.qrImageView.image, generateQrImage(delegate->lanUrl));
}

TEST_F(DelegateTest, LinkTooLongForACodeEmptiesTheQrViewButShowsTheLink) {
    auto delegate = withWindow();
    FakeWindow& w = window();
    // An earlier picture is put in first. Were the view empty from the start, the check below
    // would pass even if the old code stayed on screen and led phones to the wrong link.
    w.qrImageView.setQrImage(generateQrImage("http://earlier"));
    w.modeSegment.index = 1;
    delegate->cloudRoomPin = "K7Q2ZP";
    // The link comes to 2,428 characters, 28 before the room and 2,400 in it, which is more than
    // generateQrImage turns into a picture. The text label has no such limit and still shows the
    // whole link.
    delegate->cloudPairUrl = "https://relay.example/?room=" + std::string(2400, 'Q');
    delegate->refreshModeDisplay();
    EXPECT_FALSE(w.qrImageView.image.has_value());
    EXPECT_EQ(w.urlDetailLabel.text(), delegate->cloudPairUrl);
    EXPECT_EQ(w.primaryCodeLabel.text(), "CLOUD ROOM PIN: K7Q2ZP");
}

// Lines of the settings file that were not taken are said once in the activity line at start,
// the first with the count of the others; the banner keeps its own texts, and the next activity
// replaces the line.
TEST_F(DelegateTest, SettingsWarningsAreTheFirstActivityLineOnce) {
    const std::vector<std::string> warnings = {
        "~/.config/lecternix/receiver.conf line 2: unknown setting 'kees'; the line is ignored.",
        "~/.config/lecternix/receiver.conf line 3: keys must be arrows or pages, not 'page'; "
        "arrows is used."};
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(count);
        auto services = servicesOver(keyboard);
        // Takes the first `count` warnings. With one the line is that warning as it stands; with
        // two it is the first followed by " (and 1 more)", the number being the total less the one
        // shown.
        services.settingsWarnings.assign(warnings.begin(), warnings.begin() + count);
        auto delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->applicationDidFinishLaunching();
        EXPECT_EQ(window().logLabel.text(),
                  count == 1 ? warnings[0] : warnings[0] + " (and 1 more)");
        EXPECT_EQ(window().accessLabel.text(), kGranted);
        // `texts` keeps each text ever set, so its size reveals a line written again with the same
        // words, which comparing the current text could not.
        const std::size_t said = window().logLabel.texts.size();
        timers.tick(AppDelegate::kAccessCheckInterval);
        EXPECT_EQ(window().logLabel.texts.size(), said) << "said once, then kept";
        delegate->testNextSlide();
        EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent NEXT via Menu Test (#1)");
    }
}

// The tray says what the banner says, on every refresh and at a refused tap, and names the keys
// of the profile picked.
TEST_F(DelegateTest, TrayFollowsTheBannerAndTheKeyProfile) {
    // Declared before the delegate, which holds a pointer to it, so that it is destroyed after the
    // delegate.
    RecordingMenus menus(toolkit);
    auto delegate = makeDelegate(&menus);
    // Has to come before the launch, because the launch makes the first access check and that
    // check already reports to the tray.
    keyboard.trusted = false;
    delegate->applicationDidFinishLaunching();
    ASSERT_NE(menus.statusItem, nullptr);
    EXPECT_EQ(menus.statusItem->access, std::vector<std::string>{kMissing});

    // The second kMissing comes from the refused command, with no timer tick in between.
    delegate->dispatchKeyCommand("next", kLanSource);
    EXPECT_EQ(menus.statusItem->access, (std::vector<std::string>{kMissing, kMissing}));
    keyboard.trusted = true;
    timers.tick(AppDelegate::kAccessCheckInterval);
    EXPECT_EQ(menus.statusItem->access.back(), kGranted);

    delegate->selectKeyProfile(KeyProfile::Pages);
    delegate->selectKeyProfile(KeyProfile::Arrows);
    // Two entries for two picks: the launch itself reports no profile to the item.
    EXPECT_EQ(menus.statusItem->profiles,
              (std::vector<KeyProfile>{KeyProfile::Pages, KeyProfile::Arrows}));
}

TEST_F(DelegateTest, LaunchBuildsMenusWindowServerTimerBannerInOrder) {
    RecordingMenus menus(toolkit);
    auto delegate = makeDelegate(&menus);
    bool readyWhenStarted = false;
    // Runs inside applicationDidFinishLaunching, at the moment the server opens its listener, and
    // so sees the half-finished launch that the checks after the call cannot. The window is tested
    // for null first, since window() dereferences it. A setTextCalls of 0 shows that the banner
    // has not been written yet.
    network.onCreateListener = [&](std::uint16_t) {
        readyWhenStarted =
            readyWhenStarted || (toolkit.window != nullptr && delegate->lanServer->onCommand() &&
                                 window().accessLabel.setTextCalls == 0);
    };
    keyboard.trusted = false;
    delegate->applicationDidFinishLaunching();
    // The server starts once the window and the command callback exist, before the first check.
    EXPECT_TRUE(readyWhenStarted);

    // Both names lack "after window", so the menus were built before the window was.
    EXPECT_EQ(menus.calls, (std::vector<std::string>{"main menu", "status item"}));
    EXPECT_EQ(menus.actionsSeen, delegate.get());
    EXPECT_NE(delegate->statusItem, nullptr);
    ASSERT_NE(toolkit.window, nullptr);
    EXPECT_EQ(toolkit.actionsSeen, delegate.get());
    EXPECT_EQ(window().accessLabel.text(), kMissing);
    EXPECT_EQ(window().broughtToFront, 1);
    EXPECT_NE(delegate->accessCheckTimer, nullptr);
    ASSERT_EQ(network.listeners.size(), 1u);
    EXPECT_EQ(network.listeners[0]->port(), 40100);
    EXPECT_TRUE(delegate->lanUrl.empty());

    // The preferred port is taken; the next one becomes ready and its link is shown.
    network.listeners[0]->report(ListenerState::Failed);
    // The next port is tried within the failure report itself, without the executor having to run.
    // The result of a listener that becomes ready does go through the executor, hence the empty
    // link until runAll.
    ASSERT_EQ(network.listeners.size(), 2u);
    network.listeners[1]->report(ListenerState::Ready);
    EXPECT_TRUE(delegate->lanUrl.empty());  // the completion runs on the main thread, later
    executor.runAll();
    const std::string expected =
        "http://" + LanHttpServer::primaryLanIPv4() + ":40101/?k=" + delegate->lanServer->token();
    EXPECT_EQ(delegate->lanUrl, expected);
    EXPECT_EQ(window().urlDetailLabel.text(), expected);
    EXPECT_EQ(window().qrImageView.image, generateQrImage(expected));

    // A LAN command reaches the dispatcher as "LAN Wi-Fi".
    keyboard.trusted = true;
    ASSERT_TRUE(delegate->lanServer->onCommand());
    const Command prev[] = {Command::Prev};
    // Calls the callback the server was given, with a batch of one. It dispatches at once and
    // returns the report to its caller, so no runAll is needed before the label is read.
    const DispatchReport report = delegate->lanServer->onCommand()(prev);
    EXPECT_EQ(window().logLabel.text(), "[14:03:27] Sent PREV via LAN Wi-Fi (#1)");
    EXPECT_EQ(report.outcomes, (std::vector<DispatchOutcome>{{true, ""}}));
    EXPECT_EQ(report.window, std::nullopt) << "no desktop that tells the window";
}

TEST_F(DelegateTest, LanCommandsReportTheFocusedWindowOncePerBatchWhereTheDesktopTellsIt) {
    FakeFocusedWindow desktop(keyboard);
    // Must be set before makeDelegate, which copies the pointer into the services; setting it
    // later would leave the report without a window.
    focusedWindow = &desktop;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    const Command commands[] = {Command::Next, Command::Blackout};
    struct Case {
        const char* what;
        bool trusted;
        std::optional<std::string> title;
        std::vector<DispatchOutcome> outcomes;
    };
    const Case cases[] = {
        {"pressed into the presentation",
         true,
         "deck.odp \u2014 LibreOffice Impress",
         {{true, ""}, {true, ""}}},
        {"refused, the window still told",
         false,
         "Terminal",
         {{false, kRefusal}, {false, kRefusal}}},
        {"no window has the focus", true, std::nullopt, {{true, ""}, {true, ""}}},
    };
    int asked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keyboard.trusted = c.trusted;
        desktop.title = c.title;
        const DispatchReport report = delegate->lanServer->onCommand()(commands);
        EXPECT_EQ(report.outcomes, c.outcomes);
        EXPECT_EQ(report.window, c.title);
        // The counter goes up once per round although each batch has two commands, so the desktop
        // is asked per batch and also when the batch was refused.
        EXPECT_EQ(desktop.asked, ++asked);
    }
    // Each batch's question came after its keys (none for the refused batch), never before.
    EXPECT_EQ(desktop.keysWhenAsked, (std::vector<std::size_t>{2, 2, 4}));
    // The menu's test items and the cloud road never ask.
    delegate->testNextSlide();
    EXPECT_EQ(desktop.asked, asked);
}

// With a backend that presses off the main thread, a LAN command is pressed and answered where
// it arrived; the main thread only writes the activity line afterwards.
TEST_F(DelegateTest, LanCommandsPressedWhereTheyArriveAreAnsweredThereAndLoggedAfter) {
    // Covers the path through the server's command queue, where keyboard and reply are finished
    // before the executor has run. The declaration order matters: the delegate comes last and is
    // destroyed, or reset, while the desktop still exists.
    FakeFocusedWindow desktop(keyboard);
    desktop.title = "Deck";
    focusedWindow = &desktop;
    keyboard.takesPressesOnAnyThread = true;
    keyboard.missingKey = Key::LetterB;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    // Clears away what the launch posted, so that a later runAll count of 1 means the task of the
    // press under test and nothing else.
    executor.runAll();
    window().logLabel.setText("before");
    struct Case {
        const char* what;
        Command command;
        PressOutcome outcome;
        DispatchOutcome answered;
        std::string line;  // once the main thread has run
        int refusals;      // quiet re-checks of access so far
    };
    const Case cases[] = {
        {"pressed",
         Command::Next,
         PressOutcome::Sent,
         {true, ""},
         "[14:03:27] Sent NEXT via LAN Wi-Fi (#1)",
         0},
        {"the keymap lacks the key",
         Command::Blackout,
         PressOutcome::Sent,
         {false, "The keyboard layout has no B key"},
         "[14:03:27] BLACKOUT not sent via LAN Wi-Fi (The keyboard layout has no B key)",
         0},
        {"the backend could not press",
         Command::Prev,
         PressOutcome::CannotPress,
         {false, kRefusal},
         kRefusal,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        keyboard.outcome = c.outcome;
        const std::size_t pressedBefore = keyboard.pressed.size();
        auto reply = std::make_shared<RecordingReply>();
        delegate->lanServer->commands().handOver(c.command, reply);
        // Key and answer are checked before runAll, which is the point of this path: a busy main
        // thread does not delay the phone's answer.
        EXPECT_EQ(keyboard.pressed.size(), pressedBefore + 1) << "pressed before any task ran";
        EXPECT_EQ(reply->answers(),
                  std::vector<std::string>{commandResponse(c.command, c.answered, "Deck")});
        const std::string lineBefore = window().logLabel.text();
        // One task per press, as each round starts from a quiet state. It writes the line and, for
        // the press the backend could not make, does the re-check of access that belongs to a
        // refusal.
        EXPECT_EQ(executor.runAll(), 1u);
        EXPECT_NE(window().logLabel.text(), lineBefore);
        EXPECT_EQ(window().logLabel.text(), c.line);
        EXPECT_EQ(keyboard.permissionRechecks, c.refusals);
        // A look that finds nothing more: the next press starts a quiet spell's stream again.
        timers.tick(AppDelegate::kWorkerPressLook);
    }
    // Of the three presses just Next was sent. Neither the missing B key nor the press the backend
    // could not make takes a number.
    EXPECT_EQ(delegate->commandCount, 1);

    // A keyboard that asks the focused window along with its keys answers for the desktop,
    // which is then not asked again; one that could not ask leaves it to the desktop.
    keyboard.outcome = PressOutcome::Sent;
    const struct {
        const char* what;
        // Two levels of optional keep two cases apart: an empty outer value means the keyboard
        // could not ask, so the desktop is asked; a filled outer value with an empty inner one
        // means it asked and there is no name, which is final.
        std::optional<std::optional<std::string>> named;
        std::optional<std::string> window;
        int desktopAsked;
    } windowCases[] = {
        {"named by the keyboard", std::optional<std::string>("Slides"), "Slides", 0},
        {"no name, said by the keyboard", std::optional<std::string>(), std::nullopt, 0},
        {"the keyboard could not ask", std::nullopt, "Deck", 1},
    };
    for (const auto& c : windowCases) {
        SCOPED_TRACE(c.what);
        keyboard.namedWindow = c.named;
        const int askedBefore = desktop.asked;
        auto reply = std::make_shared<RecordingReply>();
        delegate->lanServer->commands().handOver(Command::Next, reply);
        EXPECT_EQ(reply->answers(),
                  std::vector<std::string>{commandResponse(Command::Next, {true, ""}, c.window)});
        // Taken as a difference because the desktop's counter has been running since the first
        // press of this test.
        EXPECT_EQ(desktop.asked - askedBefore, c.desktopAsked);
        executor.runAll();
        timers.tick(AppDelegate::kWorkerPressLook);
    }
    // Takes the keyboard's answer away again, so the refused command below gets its window from
    // the desktop.
    keyboard.namedWindow.reset();

    // Without access nothing is pressed here: the main thread refuses it.
    keyboard.trusted = false;
    const std::size_t pressedBefore = keyboard.pressed.size();
    auto refused = std::make_shared<RecordingReply>();
    delegate->lanServer->commands().handOver(Command::Next, refused);
    // No answer yet: without access the command waits for the main thread, which alone handles the
    // refusal, its message and its re-check.
    EXPECT_TRUE(refused->answers().empty());
    executor.runAll();
    EXPECT_EQ(keyboard.pressed.size(), pressedBefore);
    EXPECT_EQ(refused->answers(),
              std::vector<std::string>{commandResponse(Command::Next, {false, kRefusal}, "Deck")});
    // One from the press the backend could not make and one from this refusal.
    EXPECT_EQ(keyboard.permissionRechecks, 2);
    EXPECT_EQ(keyboard.permissionRequests, 0);

    // A line posted for a delegate that is gone meanwhile writes nothing.
    keyboard.trusted = true;
    keyboard.outcome = PressOutcome::Sent;
    // Holding the server keeps its queue usable after the delegate is released below.
    const std::shared_ptr<LanHttpServer> server = delegate->lanServer;
    auto late = std::make_shared<RecordingReply>();
    server->commands().handOver(Command::Esc, late);
    // Released between the press and the task that would write its line. The task still runs,
    // hence the 1 from runAll, but must find the delegate gone; the phone had its answer at the
    // press.
    delegate.reset();
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(late->answers().size(), 1u);
}

// A stream of LAN commands pressed on workers wakes the main thread once: the first line is
// written at once, the rest at the next look, in the order of the presses, and before the line
// of a press the main thread makes. A look that finds nothing ends the stream.
TEST_F(DelegateTest, LanPressesOnWorkersAreWrittenInBatchesInTheirOrder) {
    keyboard.takesPressesOnAnyThread = true;
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    executor.runAll();
    FakeLabel& log = window().logLabel;
    // The reply is dropped because this test looks at the order and batching of the lines, not at
    // the answers.
    const auto press = [&](Command command) {
        delegate->lanServer->commands().handOver(command, std::make_shared<RecordingReply>());
    };
    // Gives the texts written after a remembered size. This catches lines that were overwritten at
    // once, as the label itself shows just the last one.
    const auto linesSince = [&](std::size_t before) {
        return std::vector<std::string>(log.texts.begin() + static_cast<std::ptrdiff_t>(before),
                                        log.texts.end());
    };

    std::size_t before = log.texts.size();
    press(Command::Next);
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_EQ(linesSince(before),
              std::vector<std::string>{"[14:03:27] Sent NEXT via LAN Wi-Fi (#1)"});

    before = log.texts.size();
    press(Command::Next);
    press(Command::Prev);
    // The first press started a repeating look, so these two post no task of their own; their
    // lines wait for that look or for a press on the main thread.
    EXPECT_EQ(executor.runAll(), 0u) << "the main thread is looking already";
    EXPECT_EQ(keyboard.pressed.size(), 3u) << "pressed on arrival all the same";
    EXPECT_TRUE(linesSince(before).empty());
    // The waiting lines #2 and #3 are written first and then this press takes #4. Numbered without
    // that step, it would take #2 ahead of keys that were pressed earlier.
    delegate->testBlackout();  // pressed on the main thread: written after the workers' presses
    EXPECT_EQ(linesSince(before), (std::vector<std::string>{
                                      "[14:03:27] Sent NEXT via LAN Wi-Fi (#2)",
                                      "[14:03:27] Sent PREV via LAN Wi-Fi (#3)",
                                      "[14:03:27] Sent BLACKOUT via Menu Test (#4)",
                                  }));

    before = log.texts.size();
    press(Command::Esc);
    // The look is still running after the main thread's press emptied the queue, so this press
    // again posts nothing and its line comes with the next tick.
    EXPECT_EQ(executor.runAll(), 0u);
    EXPECT_EQ(timers.tick(AppDelegate::kWorkerPressLook), 1);
    EXPECT_EQ(linesSince(before),
              std::vector<std::string>{"[14:03:27] Sent ESC via LAN Wi-Fi (#5)"});
    // The first empty look returns 1 because the timer still ran; it stops itself there, and so
    // the tick after it finds no timer and returns 0.
    EXPECT_EQ(timers.tick(AppDelegate::kWorkerPressLook), 1) << "finds nothing and stops";
    EXPECT_EQ(timers.tick(AppDelegate::kWorkerPressLook), 0);

    before = log.texts.size();
    press(Command::Next);
    EXPECT_EQ(executor.runAll(), 1u) << "a quiet spell ended: woken again";
    EXPECT_EQ(linesSince(before),
              std::vector<std::string>{"[14:03:27] Sent NEXT via LAN Wi-Fi (#6)"});
    EXPECT_EQ(delegate->commandCount, 6);
}

// The window shows the reason where the code would be, with nothing to copy; the headless
// receiver takes the text for stderr instead of the activity line, so it is said once. Without
// a relay there is no cloud sentence.
TEST_F(DelegateTest, NoFreePortSaysWhichPortsWereTriedAndHowToPickOthers) {
    const std::string expected =
        "No free LAN port: tried 40100 to 40106, all in use; --port N tries N to N+6.";
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "headless: handed over" : "window: activity line");
        reportsNoFreePort = handedOver;
        noFreePortTexts.clear();
        // Drops the listeners of the round before, so that index i below is the i-th port tried by
        // this delegate.
        network.listeners.clear();
        auto delegate = makeDelegate();
        delegate->applicationDidFinishLaunching();
        // What the launch left in the line. The headless round must end with this same text, since
        // its message goes to the callback alone.
        const std::string firstLine = window().logLabel.text();
        for (std::size_t i = 0; i < 7; ++i) {
            // Each failure must open exactly one further listener before the next one is failed.
            // After the seventh, for port 40106, the size stays at 7 and the delegate gives up.
            ASSERT_EQ(network.listeners.size(), i + 1);
            network.listeners[i]->report(ListenerState::Failed);
        }
        EXPECT_EQ(network.listeners.size(), 7u);
        executor.runAll();
        EXPECT_EQ(window().logLabel.text(), handedOver ? firstLine : expected);
        EXPECT_EQ(noFreePortTexts,
                  handedOver ? std::vector<std::string>{expected} : std::vector<std::string>{});
        EXPECT_TRUE(delegate->lanUrl.empty());
        EXPECT_EQ(window().primaryCodeLabel.text(), "No free LAN port");
        EXPECT_EQ(window().urlDetailLabel.text(), "");
        EXPECT_EQ(window().qrImageView.placeholder, expected);
        EXPECT_FALSE(window().copyButton.enabled);
    }

    // The cloud segment still works as without the LAN server (here: no relay is configured).
    network.listeners.clear();
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    // back() is a different listener in each pass, because the report of a failure adds the next
    // one to the list.
    for (std::size_t i = 0; i < 7; ++i) network.listeners.back()->report(ListenerState::Failed);
    executor.runAll();
    ASSERT_EQ(window().primaryCodeLabel.text(), "No free LAN port");
    window().modeSegment.index = 1;
    // The missing LAN port must not hold the display: the cloud tab replaces "No free LAN port"
    // with its own text and shows its controls.
    delegate->modeChanged();
    EXPECT_FALSE(window().cloudControlsRow.isHidden());
    EXPECT_EQ(window().primaryCodeLabel.text(), "Cloud relay not set");
}

// The address phones should use moves (the laptop joined another network): link, QR code, code
// line and copied link follow it together at the next check, with the same token and port.
TEST_F(DelegateTest, PairingLinkFollowsTheAddressAtTheNextCheck) {
    std::optional<std::string> address = "192.168.1.20";
    int lookups = 0;
    // Captures by reference, so assigning `address` later moves the machine to another network as
    // the delegate sees it, and the counter shows whether it looked.
    addressLookup = [&] {
        ++lookups;
        return address;
    };
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    network.listeners.at(0)->report(ListenerState::Ready);
    executor.runAll();
    const std::string token = delegate->lanServer->token();
    ASSERT_EQ(delegate->lanUrl, "http://192.168.1.20:40100/?k=" + token);

    const auto check = [&] { timers.tick(AppDelegate::kAccessCheckInterval); };
    const int imagesBefore = window().qrImageView.setCalls;
    const int lookupsBefore = lookups;
    // The higher lookup count proves that the check did run, so the unchanged number of pictures
    // means that it found the same address and left the view alone.
    check();  // unchanged: nothing is drawn again
    EXPECT_GT(lookups, lookupsBefore);
    EXPECT_EQ(window().qrImageView.setCalls, imagesBefore);

    // A moment the interfaces cannot be read (no descriptor left) keeps the address in use.
    for (const std::optional<std::string>& moved :
         {std::optional<std::string>("10.20.30.40"), std::optional<std::string>(),
          std::optional<std::string>("127.0.0.1"), std::optional<std::string>("172.16.0.9")}) {
        SCOPED_TRACE(moved.value_or("unreadable"));
        const std::string inUse = moved.value_or(*address);
        address = moved;
        check();
        const std::string link = "http://" + inUse + ":40100/?k=" + token;
        EXPECT_EQ(delegate->lanUrl, link);
        EXPECT_EQ(window().urlDetailLabel.text(), link);
        EXPECT_EQ(window().qrImageView.image, generateQrImage(link));
        EXPECT_EQ(window().primaryCodeLabel.text(), "LAN " + inUse + ":40100 \u00b7 KEY " + token);
        delegate->copyPairingLink();
        EXPECT_EQ(toolkit.clipboardWrites.back(), link);
    }

    // In cloud mode the link still follows; the display keeps the room.
    window().modeSegment.index = 1;
    delegate->cloudRoomPin = "K7Q2ZP";
    delegate->cloudPairUrl = "https://relay.example/?room=K7Q2ZP";
    // The index was set without modeChanged, so the display is brought up to date by hand before
    // the address moves.
    delegate->refreshModeDisplay();
    address = "192.168.7.7";
    check();
    EXPECT_EQ(delegate->lanUrl, "http://192.168.7.7:40100/?k=" + token);
    EXPECT_EQ(window().primaryCodeLabel.text(), "CLOUD ROOM PIN: K7Q2ZP");
    EXPECT_EQ(window().qrImageView.image, generateQrImage(delegate->cloudPairUrl));
}

TEST_F(DelegateTest, ReopenAndShowBringTheSameWindowToFront) {
    auto delegate = withWindow();
    FakeWindow* built = toolkit.window;
    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    // Each of the two calls raises the window once, which gives 2, as withWindow itself does not
    // raise it. The unchanged pointer shows that no second window was built.
    delegate->showPairingWindow();
    EXPECT_EQ(built->broughtToFront, 2);
    EXPECT_EQ(toolkit.window, built);
}

TEST_F(DelegateTest, HandlersDoNothingOnceTheDelegateIsGone) {
    auto delegate = makeDelegate();
    delegate->applicationDidFinishLaunching();
    // The server, callback, timer and listener are held past the delegate's end on purpose: each
    // is a way for a late event to reach it, and each is used below.
    const std::shared_ptr<LanHttpServer> server = delegate->lanServer;
    const CommandQueue::CommandCallback onCommand = server->onCommand();
    const auto accessCheck = timers.entries().at(0);
    std::shared_ptr<FakeListener> listener = network.listeners.at(0);
    delegate.reset();

    // Destroying the delegate cancels its timer. The tick by hand after it stands for one that
    // comes all the same.
    EXPECT_FALSE(accessCheck->active);
    accessCheck->tick();
    const Command next[] = {Command::Next};
    // The list is empty rather than holding a failure for Next: with the delegate gone, nobody
    // dispatched the command.
    EXPECT_TRUE(onCommand(next).outcomes.empty());
    listener->report(ListenerState::Ready);
    // The server still posts the completion of its start, so one task runs. It has to end without
    // touching the delegate.
    EXPECT_EQ(executor.runAll(), 1u);
    EXPECT_TRUE(keyboard.pressed.empty());
    EXPECT_EQ(keyboard.permissionRequests, 0);
}

TEST(LocalTimeOfDayTest, UsesTheLocalZoneAndA24HourClock) {
    const char* saved = std::getenv("TZ");
    // Copied because the setenv below may overwrite or free the text getenv points to. After this
    // `saved` serves just to tell whether TZ was set.
    const std::string restore = saved ? saved : "";
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    // 2023-11-14 22:13:20 UTC is 17:13:20 at five hours west.
    const TimeOfDay time = localTimeOfDay(1700000000);
    // An unset TZ and an empty one are different: unset means the system's zone, while empty is
    // commonly read as UTC. A variable that was absent is therefore removed again, not set to the
    // empty `restore`.
    if (saved) {
        ::setenv("TZ", restore.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    EXPECT_EQ(time.hours, 17);
    EXPECT_EQ(time.minutes, 13);
    EXPECT_EQ(time.seconds, 20);
}

}  // namespace
}  // namespace lecternix

namespace lecternix {
namespace {

// Keeps every request and never answers, as a relay that is slow to reply.
class HeldHttpClient : public HttpClient {
public:
    // The reply handler is dropped, so no request ever completes. The order and the targets of the
    // requests can then be tested without an answer changing the room or the display.
    void send(HttpRequest request, ReplyHandler) override { urls.push_back(request.url); }
    std::vector<std::string> urls;
};

// A key profile picked while running presses its keys from the next command on, is reported
// by the status route and kept in the settings file; a file that cannot be written says so.
TEST_F(DelegateTest, PickedKeyProfilePressesItsKeysReportsAndKeepsIt) {
    // The process id keeps test runs that go on at the same time out of each other's folder, and
    // the removal below clears what an earlier process with the same id may have left.
    const std::filesystem::path folder =
        std::filesystem::path(::testing::TempDir()) / ("profile-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    const SettingsFile file((folder / "receiver.conf").string());
    // Linux lets nobody create a folder under /proc, not even root, so saving here fails whatever
    // user runs the tests.
    const SettingsFile unwritable("/proc/lecternix/receiver.conf");
    for (const SettingsFile* settings : {&file, &unwritable}) {
        SCOPED_TRACE(settings->path());
        keyboard.trusted = true;
        keyboard.pressed.clear();
        auto services = servicesOver(keyboard);
        services.settingsFile = settings;
        auto delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->setupWindow();
        EXPECT_EQ(delegate->activeKeyProfile(), KeyProfile::Arrows);
        EXPECT_EQ(delegate->lanServer->keyProfile(), KeyProfile::Arrows);

        delegate->selectKeyProfile(KeyProfile::Pages);
        EXPECT_EQ(delegate->activeKeyProfile(), KeyProfile::Pages);
        EXPECT_EQ(delegate->lanServer->keyProfile(), KeyProfile::Pages);
        const std::string said = window().logLabel.text();
        // A prefix test, because the same line goes on with " Not saved: " and a reason when the
        // file could not be written.
        EXPECT_EQ(said.rfind("Next and Prev now press Page Down and Page Up.", 0), 0u) << said;
        for (const char* command : {"next", "prev", "blackout", "esc"}) {
            delegate->dispatchKeyCommand(command, kLanSource);
        }
        // The profile changes Next and Prev alone; Blackout and Esc keep their keys. This holds
        // for the unwritable file as well: a pick that cannot be kept still works for the running
        // receiver.
        EXPECT_EQ(keyboard.pressed,
                  (std::vector<Key>{Key::PageDown, Key::PageUp, Key::LetterB, Key::Escape}));
        if (settings == &file) {
            // Reads the file back from disk, so the check covers what a next start would find and
            // not just what the delegate holds in memory.
            EXPECT_EQ(file.read().settings.keys, KeyProfile::Pages);
            EXPECT_EQ(said.find("Not saved"), std::string::npos);
        } else {
            EXPECT_NE(said.find(" Not saved: "), std::string::npos) << said;
        }
    }
    std::filesystem::remove_all(folder);
}

// A relay set while running makes the next room; the room already polled stays at its relay
// until New Cloud Room or Join PIN replaces it. A receiver started without a relay gets its
// client then.
TEST_F(DelegateTest, RelaySetWhileRunningServesTheNextRoomOnly) {
    // Both clients are declared before the delegates that point to them and so outlive them. The
    // client a request lands in tells which relay a room belongs to.
    HeldHttpClient first;
    HeldHttpClient second;
    std::vector<std::string> madeFor;
    const auto makeDelegateWith = [&](HttpClient* http, std::string base) {
        auto services = servicesOver(keyboard);
        services.http = http;
        services.cloudServerBase = std::move(base);
        // Records the CA file for each client made and always hands out `second`. Requests in
        // `first` therefore come from the client given at the start, those in `second` from one
        // made later.
        services.makeRelayClient = [&](const std::string& caFile) {
            madeFor.push_back(caFile);
            return &second;
        };
        auto delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->setupWindow();
        return delegate;
    };

    auto delegate = makeDelegateWith(&first, "https://one.example");
    window().pinInput.setText("AB12CD");
    delegate->joinEnteredPin();
    timers.tick(AppDelegate::kCloudPollInterval);
    ASSERT_EQ(first.urls, std::vector<std::string>{"https://one.example/api/room?room=AB12CD"});

    delegate->configureRelay({"https://two.example", ""});
    EXPECT_EQ(madeFor, std::vector<std::string>{""});
    EXPECT_EQ(window().logLabel.text(),
              "Cloud relay set to https://two.example; the next room uses it.");
    // The room joined before must go on with its old relay: this tick adds a second request to
    // `first` and none to `second`. A room exists at one relay, so moving its polling would lose
    // the phones in it.
    timers.tick(AppDelegate::kCloudPollInterval);
    EXPECT_EQ(first.urls.size(), 2u) << "the running room moved";
    EXPECT_TRUE(second.urls.empty());

    window().pinInput.setText("ZZ99YY");
    delegate->joinEnteredPin();
    timers.tick(AppDelegate::kCloudPollInterval);
    EXPECT_EQ(second.urls, std::vector<std::string>{"https://two.example/api/room?room=ZZ99YY"});
    EXPECT_EQ(first.urls.size(), 2u);

    delegate->createCloudRoom();
    // No tick is needed here: creating a room sends its request at once, and without a room in the
    // address, since the relay is yet to name one.
    EXPECT_EQ(second.urls.back(), "https://two.example/api/room");

    // An unusable choice changes nothing and says why.
    delegate->configureRelay({"ftp://three.example", ""});
    // The address is checked before anything is replaced, so the relay in use stays; the rejected
    // text is repeated in the activity line for the user to see.
    EXPECT_EQ(delegate->cloudServerBase, "https://two.example");
    EXPECT_NE(window().logLabel.text().find("ftp://three.example"), std::string::npos);

    // Started without a relay: the cloud tab explains, then makes its room once one is set.
    madeFor.clear();
    // From here window() is the new delegate's window. An empty base and no client make the start
    // without a relay.
    auto offline = makeDelegateWith(nullptr, "");
    window().modeSegment.index = 1;
    offline->modeChanged();
    EXPECT_EQ(window().primaryCodeLabel.text(), "Cloud relay not set");
    // `second` already holds requests of the first delegate, so the new one is counted from here.
    const std::size_t sent = second.urls.size();
    offline->configureRelay({"https://two.example", ""});
    EXPECT_EQ(madeFor.size(), 1u);
    // With the cloud tab open and no room yet, setting the relay asks for a room straight away, in
    // exactly one request. As it is never answered, the display stays at "Creating Cloud Room...".
    EXPECT_EQ(second.urls.size(), sent + 1);
    EXPECT_EQ(second.urls.back(), "https://two.example/api/room");
    EXPECT_EQ(window().primaryCodeLabel.text(), "Creating Cloud Room...");
}

}  // namespace
}  // namespace lecternix
