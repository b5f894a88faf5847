#include "shell/desktop/qt_shell_toolkit.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QWidget>

#include "qr_decode.h"
#include "shell/logic/app_delegate.h"
#include "support/fakes.h"
#include "support/shell_fakes.h"

namespace lecternix {
namespace {

using testing::decodeQrSymbols;
using testing::ManualExecutor;
using testing::ManualTimerScheduler;
using testing::RecordingKeyboard;

// The receiver's delegate over the real Qt window, with the other services as doubles.
class QtWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        delegate = std::make_shared<AppDelegate>(AppServices{.mainThread = executor,
                                                             .timers = timers,
                                                             .keyboard = keyboard,
                                                             .network = nullptr,
                                                             .toolkit = toolkit,
                                                             .menus = nullptr,
                                                             .clock = [] { return TimeOfDay{}; },
                                                             .cloudServerBase = {}});
        delegate->setupWindow();
        widget = toolkit.builtWindow();
        ASSERT_NE(widget, nullptr);
    }

    template <typename T>
    T* find(const char* name) {
        T* found = widget->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::string labelText(const char* name) { return find<QLabel>(name)->text().toStdString(); }

    ManualExecutor executor;
    ManualTimerScheduler timers;
    RecordingKeyboard keyboard;
    QtShellToolkit toolkit{""};
    std::shared_ptr<AppDelegate> delegate;
    QWidget* widget = nullptr;
};

TEST_F(QtWindowTest, RightAfterSetupShowsTheInitialState) {
    EXPECT_EQ(widget->windowTitle().toStdString(), "Lecternix Receiver \u2014 by Tovrik");
    EXPECT_EQ(widget->size(), QSize(440, 560));
    EXPECT_EQ(widget->minimumSize(), QSize(440, 560));
    EXPECT_EQ(widget->maximumSize(), QSize(440, 560));
    EXPECT_FALSE(widget->isVisible());

    EXPECT_EQ(delegate->modeSegment->selectedIndex(), 0);
    EXPECT_TRUE(find<QPushButton>("lanSegment")->isChecked());
    EXPECT_FALSE(find<QPushButton>("cloudSegment")->isChecked());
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
        {"urlDetailLabel",
         std::string(kPlatformTexts.scanInstructions)},
        {"logLabel",
         "Ready \u00B7 Keep Impress, Google Slides, or a PDF viewer in foreground when "
         "presenting."},
    };
    for (const auto& label : labels) {
        SCOPED_TRACE(label.name);
        EXPECT_EQ(labelText(label.name), label.text);
    }
    EXPECT_EQ(delegate->accessLabel->text(), "Checking keyboard access...");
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
    for (int i = 0; i < 9; ++i) {
        SCOPED_TRACE(order[i]);
        ASSERT_NE(column->itemAt(i)->widget(), nullptr);
        EXPECT_EQ(column->itemAt(i)->widget()->objectName().toStdString(), order[i]);
    }

    // Monospaced labels ask for the toolkit's fixed system font and render with equal advances.
    // Which face that resolves to depends on the machine's fonts, and fontconfig does not mark
    // every monospaced face (Noto Sans Mono) as mono, so QFontInfo::fixedPitch() is not asked.
    const QFont fixedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QFont generalFont = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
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
    EXPECT_DOUBLE_EQ(title / activity, 18.0 / 11.0);
    EXPECT_DOUBLE_EQ(code / activity, 15.0 / 11.0);
    EXPECT_TRUE(find<QLabel>("urlDetailLabel")->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_TRUE(find<QLabel>("subtitleLabel")->wordWrap());
}

TEST_F(QtWindowTest, BannerColoursAndButton) {
    keyboard.trusted = false;
    delegate->refreshAccessibilityBanner();
    QLabel* banner = find<QLabel>("accessLabel");
    const QColor orange = banner->palette().color(QPalette::WindowText);
    EXPECT_GT(orange.red(), orange.green());
    EXPECT_GT(orange.green(), orange.blue());
    EXPECT_FALSE(find<QPushButton>("accessButton")->isHidden());

    keyboard.trusted = true;
    delegate->refreshAccessibilityBanner();
    const QColor green = banner->palette().color(QPalette::WindowText);
    EXPECT_GT(green.green(), green.red());
    EXPECT_GT(green.green(), green.blue());
    EXPECT_TRUE(find<QPushButton>("accessButton")->isHidden());
    EXPECT_EQ(find<QPushButton>("accessButton")->text(), "Grant Permission");
}

TEST_F(QtWindowTest, ControlsSendTheirActions) {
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
    QApplication::clipboard()->setText("previous");
    EXPECT_FALSE(find<QPushButton>("copyButton")->isEnabled()) << "no link yet";
    find<QPushButton>("copyButton")->click();
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "previous");

    delegate->lanUrl = "http://192.168.1.20:8788/?k=" + delegate->lanServer->token();
    delegate->refreshModeDisplay();
    ASSERT_TRUE(find<QPushButton>("copyButton")->isEnabled());
    find<QPushButton>("copyButton")->click();
    const QMimeData* data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->formats(), QStringList{"text/plain"});
    EXPECT_EQ(data->text().toStdString(), delegate->lanUrl);
    EXPECT_EQ(labelText("logLabel"), "Copied pairing URL to clipboard.");
}

TEST_F(QtWindowTest, TheShownCodeScansBackToTheLink) {
    delegate->lanUrl = "http://192.168.1.20:8788/?k=" + delegate->lanServer->token();
    delegate->refreshModeDisplay();
    QLabel* view = find<QLabel>("qrImageView");
    EXPECT_EQ(decodeQrSymbols(view->grab().toImage()), std::vector<std::string>{delegate->lanUrl});

    delegate->cloudRoomPin = "K7Q2ZP";
    delegate->cloudPairUrl = "https://relay.example/?room=" + std::string(2400, 'Q');
    find<QPushButton>("cloudSegment")->click();
    EXPECT_TRUE(view->pixmap().isNull());
    EXPECT_EQ(labelText("urlDetailLabel"), delegate->cloudPairUrl);
}

TEST_F(QtWindowTest, ClosingHidesTheSameWindowWhichComesBackIntact) {
    delegate->showPairingWindow();
    EXPECT_TRUE(widget->isVisible());
    delegate->logLabel->setText("[10:00:00] Sent NEXT via Menu Test (#1)");
    find<QLineEdit>("pinInput")->setText("K7Q2ZP");
    EXPECT_TRUE(widget->close());
    EXPECT_FALSE(widget->isVisible());

    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    EXPECT_EQ(toolkit.builtWindow(), widget);
    EXPECT_TRUE(widget->isVisible());
    EXPECT_EQ(labelText("logLabel"), "[10:00:00] Sent NEXT via Menu Test (#1)");
    EXPECT_EQ(delegate->pinInput->text(), "K7Q2ZP");
}

}  // namespace
}  // namespace lecternix
