/*
 * Runs AppDelegate over the real Qt window and checks that what the delegate holds is what the
 * widgets show. Clicks and delegate calls go in; labels, pixmaps, the clipboard, dialogs and the
 * settings file are read back, with widgets looked up by object name. One fixture stops after the
 * window is built, while the other goes through the whole launch with a scripted network and a
 * folder of its own. In the second, a listener's report takes effect once the manual executor has
 * run, so tests report first, then run it, then look. Widgets need a QApplication to exist before
 * either fixture is set up.
 */
#include "shell/desktop/qt_shell_toolkit.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QWidget>

#include "product/platform_texts.h"
#include "qr_decode.h"
#include "shell/logic/app_delegate.h"
#include "shell/logic/cloud_texts.h"
#include "shell/logic/lan_texts.h"
#include "shell/logic/receiver_texts.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using testing::decodeQrSymbols;
using testing::ManualExecutor;
using testing::ManualTimerScheduler;
using testing::RecordingKeyboard;

// The window a fixture builds (set `widget` in SetUp) and its widgets found by object name.
class QtWindowFixture : public ::testing::Test {
protected:
    // Searches all descendants, and both the type and the object name must match. A gtest ASSERT
    // cannot be used in a function that returns a value, so a missing widget is reported by name
    // and null is returned; callers that dereference the result rely on the name being there.
    template <typename T>
    T* find(const char* name) {
        T* found = widget->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::string labelText(const char* name) { return find<QLabel>(name)->text().toStdString(); }

    // Borrowed from the toolkit and not deleted here. It is valid for as long as the toolkit keeps
    // its window.
    QWidget* widget = nullptr;
};

// The receiver's delegate over the real Qt window, with the other services as doubles.
class QtWindowTest : public QtWindowFixture {
protected:
    void SetUp() override {
        delegate = std::make_shared<AppDelegate>(
            testing::fakeServices(executor, timers, keyboard, toolkit));
        // Only the window is set up; the launch step is not run. That is why the tests on this
        // fixture see the starting texts and set lanUrl themselves when they need a link.
        delegate->setupWindow();
        widget = toolkit.builtWindow();
        ASSERT_NE(widget, nullptr);
    }

    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    QtShellToolkit toolkit{""};
    // Declared last so that it is destroyed first: members go in reverse order, and the delegate
    // was given the executor, timers, keyboard and toolkit above.
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(QtWindowTest, RightAfterSetupShowsTheInitialState) {
    EXPECT_EQ(widget->windowTitle().toStdString(), "Lecternix Receiver \u2014 by Tovrik");
    EXPECT_EQ(widget->size(), QSize(440, 560));
    // Equal minimum and maximum sizes are what make the window impossible to resize.
    EXPECT_EQ(widget->minimumSize(), QSize(440, 560));
    EXPECT_EQ(widget->maximumSize(), QSize(440, 560));
    EXPECT_FALSE(widget->isVisible());

    EXPECT_EQ(delegate->modeSegment->selectedIndex(), 0);
    EXPECT_TRUE(find<QPushButton>("lanSegment")->isChecked());
    EXPECT_FALSE(find<QPushButton>("cloudSegment")->isChecked());
    // isHidden() reads the widget's own hidden flag. isVisible() would be false for every child
    // here, because the window itself has not been shown.
    EXPECT_TRUE(delegate->cloudControlsRow->isHidden());
    EXPECT_FALSE(delegate->qrImageView->qrImage().has_value());
    EXPECT_TRUE(find<QLabel>("qrImageView")->pixmap().isNull());
    EXPECT_EQ(find<QLabel>("qrImageView")->size(), QSize(196, 196));

    const struct {
        const char* name;
        std::string text;
    } labels[] = {
        {"titleLabel", "Lecternix Stage Receiver"},
        {"subtitleLabel",
         "Control LibreOffice Impress, Google Slides & PDF viewers from your phone."},
        {"accessLabel", "Checking keyboard access..."},
        {"primaryCodeLabel", "Starting local receiver..."},
        {"urlDetailLabel", std::string(kPlatformTexts.scanInstructions)},
        {"logLabel",
         "Ready \u00B7 Keep Impress, Google Slides, or a PDF viewer in foreground when "
         "presenting."},
    };
    for (const auto& label : labels) {
        SCOPED_TRACE(label.name);
        EXPECT_EQ(labelText(label.name), label.text);
    }
    EXPECT_EQ(delegate->accessLabel->text(), "Checking keyboard access...");
    // The widget may hold a shortened activity text, so this equality also shows that the first
    // text is not cut.
    EXPECT_EQ(delegate->logLabel->text(), labelText("logLabel"));

    const struct {
        const char* name;
        const char* title;
    } buttons[] = {
        {"accessButton", "Grant Permission"},
        {"lanSegment", "Direct Wi-Fi LAN (<10ms)"},
        {"cloudSegment", "Cloud QR Room (Hotel Wi-Fi)"},
        {"copyButton", "Copy Pairing Link"},
        {"newRoomButton", "New Cloud Room"},
        {"joinButton", "Join PIN"},
    };
    for (const auto& button : buttons) {
        SCOPED_TRACE(button.name);
        EXPECT_EQ(find<QPushButton>(button.name)->text().toStdString(), button.title);
    }
    QLineEdit* pin = find<QLineEdit>("pinInput");
    EXPECT_TRUE(pin->text().isEmpty());
    EXPECT_EQ(pin->placeholderText().toStdString(), "6-char PIN");
    EXPECT_EQ(pin->width(), 92);
}

TEST_F(QtWindowTest, ElementsAreOneColumnWithTheirFontsAndColours) {
    auto* column = qobject_cast<QVBoxLayout*>(widget->layout());
    ASSERT_NE(column, nullptr);
    EXPECT_EQ(column->contentsMargins().left(), 24);
    EXPECT_EQ(column->contentsMargins().top(), 22);
    EXPECT_EQ(column->contentsMargins().right(), 24);
    EXPECT_EQ(column->spacing(), 12);
    const char* order[] = {"titleLabel",     "subtitleLabel", "bannerRow",
                           "modeSegment",    "qrImageView",   "primaryCodeLabel",
                           "urlDetailLabel", "actionRow",     "logLabel"};
    // Only the first nine items are compared, in order; an item added between them shifts the rest
    // and fails here.
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(order[i]);
        // widget() is null for a nested layout, so a row such as bannerRow has to be a widget with
        // its own layout to count as one item of the column.
        ASSERT_NE(column->itemAt(i)->widget(), nullptr);
        EXPECT_EQ(column->itemAt(i)->widget()->objectName().toStdString(), order[i]);
    }

    // Monospaced labels ask for the toolkit's fixed system font and render with equal advances.
    // Which face that resolves to depends on the machine's fonts, and fontconfig does not mark
    // every monospaced face (Noto Sans Mono) as mono, so QFontInfo::fixedPitch() is not asked.
    const QFont fixedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont generalFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    // Measures a narrow letter, a wide letter and a digit. In a monospaced face all three advances
    // are equal; in a proportional one "i" is narrower than "W". This tests the rendered result
    // without naming a face.
    const auto advances = [](const QFont& font) {
        const QFontMetricsF metrics(font);
        return std::vector<qreal>{metrics.horizontalAdvance(QLatin1Char('i')),
                                  metrics.horizontalAdvance(QLatin1Char('W')),
                                  metrics.horizontalAdvance(QLatin1Char('0'))};
    };
    const struct {
        const char* name;
        bool monospaced;
        QFont::Weight weight;
        bool secondary;
    } fonts[] = {
        {"titleLabel", false, QFont::Bold, false},
        {"subtitleLabel", false, QFont::Normal, true},
        {"accessLabel", false, QFont::DemiBold, false},
        {"primaryCodeLabel", true, QFont::Bold, false},
        {"urlDetailLabel", false, QFont::Normal, true},
        {"logLabel", true, QFont::Normal, true},
    };
    // Colours are compared with the application's palette and not with fixed values, so the test
    // holds under a light or a dark theme.
    const QPalette palette = QApplication::palette();
    for (const auto& f : fonts) {
        SCOPED_TRACE(f.name);
        QLabel* label = find<QLabel>(f.name);
        const QFont& asked = f.monospaced ? fixedFont : generalFont;
        EXPECT_EQ(label->font().family(), asked.family());
        EXPECT_EQ(label->font().styleHint(), asked.styleHint());
        const std::vector<qreal> iW0 = advances(label->font());
        if (f.monospaced) {
            EXPECT_DOUBLE_EQ(iW0[0], iW0[1]);
            EXPECT_DOUBLE_EQ(iW0[0], iW0[2]);
        } else {
            EXPECT_LT(iW0[0], iW0[1]);
        }
        EXPECT_EQ(label->font().weight(), f.weight);
        EXPECT_EQ(label->palette().color(QPalette::WindowText),
                  palette.color(f.secondary ? QPalette::PlaceholderText : QPalette::WindowText));
    }
    // Sizes keep their order: title, code line, subtitle, banner, link, activity line.
    const double title = find<QLabel>("titleLabel")->font().pointSizeF();
    const double code = find<QLabel>("primaryCodeLabel")->font().pointSizeF();
    const double activity = find<QLabel>("logLabel")->font().pointSizeF();
    // Ratios are checked because the base size depends on the system font. An activity line of 11
    // points gives a title of 18 and a code line of 15; one of 22 gives 36 and 30.
    EXPECT_DOUBLE_EQ(title / activity, 18.0 / 11.0);
    EXPECT_DOUBLE_EQ(code / activity, 15.0 / 11.0);
    EXPECT_TRUE(find<QLabel>("urlDetailLabel")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(find<QLabel>("subtitleLabel")->wordWrap());
}

TEST_F(QtWindowTest, BannerColoursAndButton) {
    keyboard.trusted = false;
    // Changing the fake's flag alone does not touch the window; the banner reads it again when
    // refreshed.
    delegate->refreshAccessibilityBanner();
    QLabel* banner = find<QLabel>("accessLabel");
    const QColor orange = banner->palette().color(QPalette::WindowText);
    // Comparing the channels fixes the hue, red over green over blue, and leaves the exact shade
    // free to change.
    EXPECT_GT(orange.red(), orange.green());
    EXPECT_GT(orange.green(), orange.blue());
    EXPECT_FALSE(find<QPushButton>("accessButton")->isHidden());

    keyboard.trusted = true;
    delegate->refreshAccessibilityBanner();
    const QColor green = banner->palette().color(QPalette::WindowText);
    EXPECT_GT(green.green(), green.red());
    EXPECT_GT(green.green(), green.blue());
    EXPECT_TRUE(find<QPushButton>("accessButton")->isHidden());
    // The button is hidden with its title unchanged, so it reads correctly when access is lost and
    // it comes back.
    EXPECT_EQ(find<QPushButton>("accessButton")->text(), "Grant Permission");
}

TEST_F(QtWindowTest, ControlsSendTheirActions) {
    // click() works on a window that is not shown, and the connected handler has run by the time
    // it returns, so the delegate can be checked at once.
    find<QPushButton>("cloudSegment")->click();
    EXPECT_EQ(delegate->modeSegment->selectedIndex(), 1);
    EXPECT_FALSE(find<QWidget>("cloudControlsRow")->isHidden());
    find<QPushButton>("lanSegment")->click();
    EXPECT_EQ(delegate->modeSegment->selectedIndex(), 0);
    EXPECT_TRUE(find<QWidget>("cloudControlsRow")->isHidden());

    find<QPushButton>("accessButton")->click();
    EXPECT_EQ(keyboard.permissionRequests, 1);
}

TEST_F(QtWindowTest, CopyPutsOnlyTheLinkOnTheClipboard) {
    // Seeds the clipboard so that the click on the disabled button can be seen to do nothing:
    // "previous" must survive it.
    QApplication::clipboard()->setText("previous");
    EXPECT_FALSE(find<QPushButton>("copyButton")->isEnabled()) << "no link yet";
    find<QPushButton>("copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "previous");

    // No listener runs in this fixture, so the link is put together by hand with the server's real
    // token and then published by the refresh.
    delegate->lanUrl = "http://192.168.1.20:8788/?k=" + delegate->lanServer->token();
    delegate->refreshModeDisplay();
    ASSERT_TRUE(find<QPushButton>("copyButton")->isEnabled());
    find<QPushButton>("copyButton")->click();
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // Exactly one format is allowed. An extra HTML or URL flavour would let the target application
    // paste something other than the plain link.
    EXPECT_EQ(data->formats(), QStringList{"text/plain"});
    EXPECT_EQ(data->text().toStdString(), delegate->lanUrl);
    EXPECT_EQ(labelText("logLabel"), "Copied pairing URL to clipboard.");
}

TEST_F(QtWindowTest, TheShownCodeScansBackToTheLink) {
    delegate->lanUrl = "http://192.168.1.20:8788/?k=" + delegate->lanServer->token();
    delegate->refreshModeDisplay();
    QLabel* view = find<QLabel>("qrImageView");
    // grab() paints the label itself, so scaling or clipping inside the box would show up here as
    // a code that no longer decodes.
    EXPECT_EQ(decodeQrSymbols(view->grab().toImage()), std::vector<std::string>{delegate->lanUrl});

    delegate->cloudRoomPin = "K7Q2ZP";
    // The link is 28 + 2400 = 2428 bytes, above the 2331 that fit at level M, so no image can be
    // made. The box must then be emptied, or the LAN code would stay under the cloud tab; the text
    // still shows the whole link.
    delegate->cloudPairUrl = "https://relay.example/?room=" + std::string(2400, 'Q');
    find<QPushButton>("cloudSegment")->click();
    EXPECT_TRUE(view->pixmap().isNull());
    EXPECT_EQ(labelText("urlDetailLabel"), delegate->cloudPairUrl);
}

// How many lines `label` needs for `text` at its width, wrapped at words as it wraps them.
int linesNeeded(const QLabel& label, const QString& text) {
    const QFontMetrics metrics(label.font());
    // The height of 100000 is just room to grow, so the wrapped text is limited by the label's
    // width alone.
    const QRect needed = metrics.boundingRect(QRect(0, 0, label.contentsRect().width(), 100000),
                                              Qt::TextWordWrap | label.alignment(), text);
    // Rounds up to whole lines. With a spacing of 15, a height of 30 gives 44 / 15 = 2, and a
    // height of 31 gives 45 / 15 = 3.
    return (needed.height() + metrics.lineSpacing() - 1) / metrics.lineSpacing();
}

// The activity line shows at most two lines. The receiver's own texts fit them (with a relay
// of an ordinary length); whatever is longer ends its second line with "…", and the whole text
// is the line's tooltip.
TEST_F(QtWindowTest, ActivityLineTextsFitTwoLinesAndTheWholeTextIsItsTooltip) {
    // The label gets its real width when the window is shown and the layout has run. Wrapping is
    // measured against that width, which the assertion below pins at 440 - 48 = 392 pixels.
    widget->show();
    QApplication::processEvents();
    auto* log = find<QLabel>("logLabel");
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(log->contentsRect().width(), 440 - 2 * 24);
    const std::string relay = "https://relay.example.org";
    const std::string pin = "N7ER3Q";
    const auto failed = [](HttpFailure failure) {
        HttpReply reply;
        reply.failure = failure;
        return reply;
    };
    // The empty JSON object is not a room, so 200 is a failure too. The 429 also carries a waiting
    // time, which can make its text longer.
    const auto answered = [](int status) {
        HttpReply reply;
        reply.status = status;
        reply.body = "{}";
        if (status == 429) reply.retryAfter = std::chrono::seconds(90);
        return reply;
    };
    const HttpReply replies[] = {
        failed(HttpFailure::ConnectionRefused),
        failed(HttpFailure::NoNetwork),
        failed(HttpFailure::Tls),
        failed(HttpFailure::TimedOut),
        failed(HttpFailure::Other),
        answered(503),
        answered(200),
        answered(429),
    };
    // Arguments are chosen near their widest: five-digit ports, the last second of the day, a
    // count of 100000. If these fit in two lines, everyday values should as well.
    std::vector<std::string> texts = {
        noFreePortText(8788, 8794, false),
        noFreePortText(65529, 65535, true),
        std::string(kPlatformTexts.refusal),
        std::string(kPlatformTexts.readyActivity),
        std::string(kPlatformTexts.notReadyActivity),
        keyProfileChangedText(KeyProfile::Pages),
        std::string(kNoCloudRoomText),
        std::string(kRelayRemovedText),
        std::string(kRelaySetPrefix) + relay + std::string(kRelaySetSuffix),
        cloudRoomGoneText(pin, true),
        cloudPausedText(pin, std::chrono::seconds(3600)),
        cloudMissedText(pin, 1000),
        cloudReachedAgainText(pin),
        activityLine({23, 59, 59}, Command::Blackout, "Cloud " + pin, 100000),
        notSentLine({23, 59, 59}, Command::Blackout, "Cloud " + pin,
                    missingKeyReason(Command::Blackout, KeyProfile::Pages)),
        settingsWarningText(
            parseReceiverSettings("keys = pages\nkees = pages\nrelay = http://relay.example.org\n",
                                  "~/.config/lecternix/receiver.conf",
                                  [](const std::string&) { return true; })
                .warnings),
    };
    for (const HttpReply& reply : replies) {
        texts.push_back(cloudCreationFailureText(reply, relay));
        // A 429 goes through the creation text only. The eight replies thus add eight creation
        // texts and seven read texts to the sixteen above.
        if (reply.status != 429) texts.push_back(cloudReadFailureText(reply, relay, pin));
    }
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        delegate->logLabel->setText(text);
        // The delegate's label must return the full text even when the widget shows less, so code
        // that reads it back never gets a shortened line.
        EXPECT_EQ(delegate->logLabel->text(), text);
        EXPECT_EQ(log->toolTip().toStdString(), text);
        EXPECT_LE(linesNeeded(*log, QString::fromStdString(text)), 2);
        // Equality with the widget's own text proves that nothing was cut. The line count alone
        // would also pass for a shortened text.
        EXPECT_EQ(log->text().toStdString(), text);
    }

    // A longer text (a relay URL of its own length) keeps its start, ends with "…" within two
    // lines, and is whole in the tooltip.
    const std::string longText =
        cloudReadFailureText(failed(HttpFailure::Tls),
                             "https://presentations.conference-centre-hotel.example.org:8443", pin);
    delegate->logLabel->setText(longText);
    EXPECT_EQ(delegate->logLabel->text(), longText);
    EXPECT_EQ(log->toolTip().toStdString(), longText);
    const QString shown = log->text();
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    // chopped(1) removes the "…" and trimmed() a blank left before it. What remains must be an
    // unchanged start of the full text, so a cut in the middle fails.
    EXPECT_TRUE(QString::fromStdString(longText).startsWith(shown.chopped(1).trimmed()))
        << shown.toStdString();
    EXPECT_LE(linesNeeded(*log, shown), 2);
    widget->hide();
}

TEST_F(QtWindowTest, ClosingHidesTheSameWindowWhichComesBackIntact) {
    delegate->showPairingWindow();
    EXPECT_TRUE(widget->isVisible());
    delegate->logLabel->setText("[10:00:00] Sent NEXT via Menu Test (#1)");
    find<QLineEdit>("pinInput")->setText("K7Q2ZP");
    // close() returns true when the window accepts the event. The window must be hidden by it and
    // not deleted, since the same pointer is used again below.
    EXPECT_TRUE(widget->close());
    EXPECT_FALSE(widget->isVisible());

    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    // The same pointer means the window was not rebuilt; the activity line and the typed PIN
    // survive for that reason.
    EXPECT_EQ(toolkit.builtWindow(), widget);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(labelText("logLabel"), "[10:00:00] Sent NEXT via Menu Test (#1)");
    EXPECT_EQ(delegate->pinInput->text(), "K7Q2ZP");
}

// A relay client that is never asked: the states below make no room.
class IdleHttpClient : public HttpClient {
public:
    // ADD_FAILURE marks the running test as failed without stopping it. The handler is dropped, so
    // no reply ever arrives.
    void send(HttpRequest, ReplyHandler) override { ADD_FAILURE() << "no request expected"; }
};

// The window in the states where there is nothing to scan, with the help page, the relay dialog
// and the settings file of a private folder.
class QtWindowStatesTest : public QtWindowFixture {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time out of each
        // other's files.
        folder = std::filesystem::path(::testing::TempDir()) /
                 ("qt-window-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A folder left by an earlier run could hold a settings file that changes the launch, so
        // it goes before anything reads it.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        helpPage = (folder / "keyboard-access.md").string();
        // The "conf" folder is not created here. Saving the relay has to create it, which the
        // dialog test shows by reading the file back.
        settings = std::make_unique<SettingsFile>((folder / "conf" / "receiver.conf").string());
        toolkit = std::make_unique<QtShellToolkit>(helpPage, settings->path());
        auto services = testing::fakeServices(executor, timers, keyboard, *toolkit);
        services.network = &network;
        // The first port to try; with six more after it the range is 40100 to 40106, as the
        // no-port text spells out.
        services.preferredPort = 40100;
        // Records each CA file a client is asked for, so a test can tell whether a client was made
        // and with what. The returned pointer is to a fixture member, which outlives the delegate.
        services.makeRelayClient = [this](const std::string& caFile) {
            clientCaFiles.push_back(caFile);
            return &client;
        };
        services.settingsFile = settings.get();
        delegate = std::make_shared<AppDelegate>(std::move(services));
        delegate->applicationDidFinishLaunching();
        widget = toolkit->builtWindow();
        ASSERT_NE(widget, nullptr);
    }
    void TearDown() override {
        // The delegate works with the toolkit by reference, so it has to go first. The folder is
        // removed last, when neither of them is left to use it.
        delegate.reset();
        toolkit.reset();
        std::filesystem::remove_all(folder);
    }

    void failEveryPort() {
        // Seven listeners, one for each port of the range. at() throws if listener i does not
        // exist, so each must be there by the time its turn comes; the queued work is run after
        // the last report.
        for (std::size_t i = 0; i < 7; ++i) network.listeners.at(i)->report(ListenerState::Failed);
        executor.runAll();
    }

    std::filesystem::path folder;
    std::string helpPage;
    std::unique_ptr<SettingsFile> settings;
    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    testing::FakeNetworkStack network;
    IdleHttpClient client;
    std::vector<std::string> clientCaFiles;
    std::unique_ptr<QtShellToolkit> toolkit;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(QtWindowStatesTest, NoFreePortFillsTheQrBoxWithThePortsAndTheWayOut) {
    failEveryPort();
    const std::string text =
        "No free LAN port: tried 40100 to 40106, all in use; --port N tries N to N+6.";
    QLabel* box = find<QLabel>("qrImageView");
    EXPECT_EQ(box->text().toStdString(), text);
    // A QLabel shows either a text or a pixmap, so a null pixmap beside the text confirms that no
    // code is left in the box.
    EXPECT_TRUE(box->pixmap().isNull());
    EXPECT_TRUE(box->wordWrap());
    EXPECT_EQ(labelText("primaryCodeLabel"), "No free LAN port");
    EXPECT_EQ(labelText("logLabel"), text);
    EXPECT_FALSE(find<QPushButton>("copyButton")->isEnabled());
}

TEST_F(QtWindowStatesTest, CloudTabWithoutARelaySaysHowToSetOneInsteadOfTheLanCode) {
    network.listeners.at(0)->report(ListenerState::Ready);
    executor.runAll();
    // Without a code on show first, the null pixmap checked after the switch would prove nothing.
    ASSERT_FALSE(find<QLabel>("qrImageView")->pixmap().isNull()) << "the LAN code first";
    ASSERT_TRUE(find<QPushButton>("copyButton")->isEnabled());

    find<QPushButton>("cloudSegment")->click();
    const std::string hint =
        "No cloud relay set: choose Receiver \u25B8 Cloud Relay... in the menu bar.";
    EXPECT_TRUE(find<QLabel>("qrImageView")->pixmap().isNull());
    EXPECT_EQ(find<QLabel>("qrImageView")->text().toStdString(), hint);
    EXPECT_EQ(labelText("primaryCodeLabel"), "Cloud relay not set");
    EXPECT_EQ(labelText("logLabel"), hint);
    EXPECT_FALSE(find<QPushButton>("copyButton")->isEnabled());

    // Back on the LAN tab the code and Copy return.
    find<QPushButton>("lanSegment")->click();
    // Switching tabs loses nothing: the LAN link is still known, so its code is drawn again and
    // Copy is enabled without a new listener report.
    EXPECT_FALSE(find<QLabel>("qrImageView")->pixmap().isNull());
    EXPECT_TRUE(find<QPushButton>("copyButton")->isEnabled());
}

TEST_F(QtWindowStatesTest, HelpOpensInItsOwnWindowWithThePageRenderedAndLinksLive) {
    {
        // The inner block closes the stream, so the page is fully written before the help window
        // reads it.
        std::ofstream page(helpPage);
        page << "# Keyboard access\n\nInstall the rule, then see "
                "[the udev manual](https://www.freedesktop.org/software/systemd/man/udev.html).\n";
    }
    // The browser is created on first use, so null here shows that launching did not open the
    // help.
    ASSERT_EQ(toolkit->helpWindow().browser(), nullptr);
    find<QPushButton>("accessButton")->click();  // "Grant Permission" opens it
    QTextBrowser* browser = toolkit->helpWindow().browser();
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(browser->isVisible());
    // Links open in the system's browser; the help window does not navigate away from its page.
    EXPECT_TRUE(browser->openExternalLinks());
    const QString text = browser->toPlainText();
    EXPECT_TRUE(text.startsWith("Keyboard access")) << text.toStdString();
    EXPECT_FALSE(text.contains("# ")) << "Markdown shown raw";
    EXPECT_TRUE(browser->toHtml().contains(
        "href=\"https://www.freedesktop.org/software/systemd/man/udev.html\""));

    // The Help menu's action shows the same window, read afresh.
    browser->close();
    // With the page gone, text kept from the first opening would show up as a failure below. The
    // window must instead name the path it looked for, in the same browser object.
    std::filesystem::remove(helpPage);
    delegate->showKeyboardHelp();
    EXPECT_EQ(toolkit->helpWindow().browser(), browser);
    EXPECT_TRUE(browser->isVisible());
    EXPECT_TRUE(browser->toPlainText().contains(QString::fromStdString(helpPage)));
}

TEST_F(QtWindowStatesTest, RelayDialogRefusesABadUrlThenKeepsAndUsesAGoodOne) {
    // The call returns while the dialog is still open, which lets the test fill in the fields and
    // press the buttons itself.
    delegate->editCloudRelay();
    QWidget* dialog = toolkit->relayDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    auto* url = dialog->findChild<QLineEdit*>("relayUrlInput");
    auto* ca = dialog->findChild<QLineEdit*>("relayCaInput");
    auto* error = dialog->findChild<QLabel*>("relayError");
    auto* buttons = dialog->findChild<QDialogButtonBox*>("relayButtons");
    ASSERT_TRUE(url && ca && error && buttons);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // Lets the layout settle, so the two heights taken next are true starting values for the
    // comparisons in the loop.
    QApplication::processEvents();
    const int fieldHeight = url->height();
    const int dialogHeight = dialog->height();

    struct Bad {
        const char* url;
        std::string ca;
        // The part of the input that the error text must quote, so the user can see which field is
        // wrong.
        const char* named;
    };
    // Three different refusals: a scheme other than https, a path after the host, and a good URL
    // with a CA file that does not exist.
    const Bad bad[] = {
        {"http://relay.example.org", "", "http://relay.example.org"},
        {"https://relay.example.org/rooms", "", "https://relay.example.org/rooms"},
        {"https://relay.example.org", (folder / "missing.pem").string(), "missing.pem"},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.url);
        url->setText(b.url);
        ca->setText(QString::fromStdString(b.ca));
        ok->click();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(error->isHidden());
        EXPECT_TRUE(error->text().contains(b.named)) << error->text().toStdString();
        // The dialog grows for the error's lines; the fields keep their height and the error
        // every line it needs.
        QApplication::processEvents();
        EXPECT_EQ(url->height(), fieldHeight);
        EXPECT_EQ(ca->height(), fieldHeight);
        // For a wrapped label heightForWidth() gives the height its lines need at the present
        // width; anything less would cut the message.
        EXPECT_GE(error->height(), error->heightForWidth(error->width()));
        EXPECT_GT(dialog->height(), dialogHeight);
        EXPECT_LE(buttons->geometry().bottom(), dialog->contentsRect().bottom());
    }
    // Refused input must have no effect beyond the message: no client was made and no settings
    // file was written in any of the three attempts.
    EXPECT_TRUE(clientCaFiles.empty());
    EXPECT_FALSE(std::filesystem::exists(settings->path()));

    const std::string caFile = (folder / "venue.pem").string();
    std::ofstream(caFile) << "-----BEGIN CERTIFICATE-----\n";
    // The blanks around the URL are there on purpose: the base in use and the saved setting are
    // both expected without them.
    url->setText("  https://relay.example.org:8443 ");
    ca->setText(QString::fromStdString(caFile));
    ok->click();
    // The dialog need not be gone as soon as click() returns, so this keeps processing events
    // until the toolkit reports none or the time runs out.
    QTRY_VERIFY(toolkit->relayDialog() == nullptr);
    EXPECT_EQ(delegate->cloudServerBase, "https://relay.example.org:8443");
    EXPECT_EQ(clientCaFiles, std::vector<std::string>{caFile});
    EXPECT_EQ(labelText("logLabel"),
              "Cloud relay set to https://relay.example.org:8443; the next room uses it.");
    // Reads the file from disk again, so what is checked is what the next start would load and not
    // a value held in memory.
    const SettingsReading kept = settings->read();
    EXPECT_TRUE(kept.warnings.empty());
    EXPECT_EQ(kept.settings.relayUrl, "https://relay.example.org:8443");
    EXPECT_EQ(kept.settings.relayCaFile, caFile);

    // Opened again, it starts from what is in use.
    delegate->editCloudRelay();
    ASSERT_NE(toolkit->relayDialog(), nullptr);
    EXPECT_EQ(toolkit->relayDialog()->findChild<QLineEdit*>("relayUrlInput")->text(),
              "https://relay.example.org:8443");
}

}  // namespace
}  // namespace lecternix
