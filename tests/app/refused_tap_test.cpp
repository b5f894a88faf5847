// Taps the receiver cannot press, in front of a running show: the windowed receiver under the
// test's own Xvfb and session bus, with a keyboard backend that cannot press (the wlroots
// virtual keyboard with no compositor to reach), and the key probe mapped on top with the focus,
// as the show is. A refused tap must leave the probe focused, map no window of the receiver
// above it, and be told once per run of refusals as a desktop notification, whether the
// notification service answers, hangs, or is missing.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "fake_notifications.h"
#include "process_support.h"
#include "shell/qr_decode.h"
#include "support/free_ports.h"
#include "x11_windows.h"

// After Qt's headers: Xlib's macros (Status, Bool) break them.
#include <X11/Xutil.h>

namespace lecternix {
namespace {

using namespace std::chrono_literals;

constexpr char kTitle[] = "Lecternix Receiver \u2014 by Tovrik";
constexpr char kHelpTitle[] = "Keyboard Access Help \u2014 Lecternix Receiver";
constexpr char kProbeName[] = "lecternix key probe";
constexpr char kRefusal[] = "Grant keyboard access first so Linux allows slide keystrokes.";
constexpr char kNotifications[] = "org.freedesktop.Notifications";

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// The QR code the window shows, read from the X server's copy of the window.
std::optional<std::string> shownLink(test::X11Windows& x11, Window window) {
    XImage* image = x11.image(window);
    if (image == nullptr) return std::nullopt;
    const QImage copy = QImage(reinterpret_cast<const uchar*>(image->data), image->width,
                               image->height, image->bytes_per_line, QImage::Format_RGB32)
                            .copy();
    XDestroyImage(image);
    for (const std::string& symbol : testing::decodeQrSymbols(copy)) {
        if (symbol.rfind("http://", 0) == 0) return symbol;
    }
    return std::nullopt;
}

enum class Service { Answers, Hangs, Missing };

struct ServiceCase {
    const char* name;
    Service service;
};

void PrintTo(const ServiceCase& c, std::ostream* out) { *out << c.name; }

class RefusedTapTest : public ::testing::TestWithParam<ServiceCase> {
protected:
    void TearDown() override {
        test::stop(receiver_);
        test::stop(probe_);
        if (notifications_) {
            bus_.unregisterService(kNotifications);
            bus_.unregisterObject("/org/freedesktop/Notifications");
        }
    }

    QDBusConnection bus_ = QDBusConnection::sessionBus();
    std::unique_ptr<test::FakeNotifications> notifications_;
    QTemporaryDir session_;
    QProcess receiver_;
    QProcess probe_;
};

TEST_P(RefusedTapTest, LeavesTheShowFocusedAndUncoveredAndNotifiesOncePerRun) {
    ASSERT_TRUE(bus_.isConnected()) << "run under dbus-run-session";
    test::X11Windows x11;
    ASSERT_TRUE(x11.connected()) << "run under tests/support/with-xvfb.sh";
    if (GetParam().service != Service::Missing) {
        notifications_ =
            std::make_unique<test::FakeNotifications>(GetParam().service == Service::Answers);
        ASSERT_TRUE(bus_.registerObject("/org/freedesktop/Notifications", notifications_.get(),
                                        QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(bus_.registerService(kNotifications));
    }

    const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
    const QString probePath = test::programFromEnvironment("LECTERNIX_X11_PROBE");
    ASSERT_FALSE(receiverPath.isEmpty());
    ASSERT_FALSE(probePath.isEmpty());
    const std::uint16_t port = testing::freeReceiverPort();
    ASSERT_NE(port, 0);
    QProcessEnvironment environment = test::privateSession(session_);
    // A compositor socket that does not exist: the virtual keyboard can never press.
    environment.insert("WAYLAND_DISPLAY", "no-compositor-here");
    receiver_.setProcessEnvironment(environment);
    receiver_.start(receiverPath,
                    {"--keyboard", "virtual-keyboard", "--port", QString::number(port)});
    ASSERT_TRUE(receiver_.waitForStarted(5000));
    ASSERT_TRUE(x11.waitUntilShows(receiver_.processId(), kTitle, true, 15s))
        << receiver_.readAllStandardError().toStdString();
    const std::optional<Window> window = x11.find(receiver_.processId(), kTitle);
    ASSERT_TRUE(window.has_value());
    std::optional<std::string> link;
    ASSERT_TRUE(pumpUntil([&] { return (link = shownLink(x11, *window)).has_value(); }, 15s))
        << "the window shows no LAN pairing link";
    const std::string token = link->substr(link->find("?k=") + 3);

    // The show: mapped on top of the receiver's window, with the focus.
    probe_.start(probePath, {});
    test::LineReader probeLines(probe_);
    ASSERT_TRUE(probeLines.waitFor([](const std::string& line) { return line == "ready"; }, 10s));
    const std::optional<Window> show = x11.findNamed(kProbeName);
    ASSERT_TRUE(show.has_value());
    ASSERT_EQ(x11.focused(), *show);

    for (int tap = 1; tap <= 3; ++tap) {
        SCOPED_TRACE("tap " + std::to_string(tap));
        const std::string answer =
            test::httpRequest(port, "POST", "/api/lan-cmd?k=" + token + "&cmd=next");
        EXPECT_NE(answer.find("\"pressed\":false"), std::string::npos) << answer;
        // Answered by the main thread: nothing there waited for the notification service.
        EXPECT_NE(answer.find(kRefusal), std::string::npos) << answer;
        // Time for a window the tap might open to be mapped and take the focus.
        pumpUntil([] { return false; }, 500ms);
        EXPECT_EQ(x11.focused(), *show);
        EXPECT_TRUE(x11.viewableAbove(*show, receiver_.processId()).empty());
        EXPECT_FALSE(x11.shows(receiver_.processId(), kHelpTitle));
    }
    if (notifications_) {
        ASSERT_TRUE(pumpUntil([&] { return !notifications_->shown().isEmpty(); }, 10s))
            << "no notification said that the taps were refused";
        pumpUntil([] { return false; }, 300ms);
        ASSERT_EQ(notifications_->shown().size(), 1) << "one notification for the run";
        EXPECT_EQ(notifications_->shown().front().application, "Lecternix Receiver");
        EXPECT_EQ(notifications_->shown().front().body.toStdString(), kRefusal);
    }
    EXPECT_EQ(receiver_.state(), QProcess::Running);
}

INSTANTIATE_TEST_SUITE_P(NotificationServices, RefusedTapTest,
                         ::testing::Values(ServiceCase{"answers", Service::Answers},
                                           ServiceCase{"hangs", Service::Hangs},
                                           ServiceCase{"missing", Service::Missing}),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
