// The headless receiver as a user runs it: a real process on a free port range, the XTest
// backend under the test's own Xvfb, a focused probe window, a plain HTTP client.
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "half_block_decode.h"
#include "process_support.h"
#include "support/free_ports.h"

namespace lecternix {
namespace {

using namespace std::chrono_literals;

class HeadlessReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        receiverPath_ = test::programFromEnvironment("LECTERNIX_RECEIVER");
        const QString probePath = test::programFromEnvironment("LECTERNIX_X11_PROBE");
        ASSERT_FALSE(receiverPath_.isEmpty());
        ASSERT_FALSE(probePath.isEmpty());
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/with-xvfb.sh";

        probe_.start(probePath, {});
        ASSERT_TRUE(probeLines_.waitFor([](const std::string& l) { return l == "ready"; }, 10s));
    }

    void TearDown() override {
        test::stop(receiver_);
        test::stop(probe_);
    }

    void startReceiver(std::uint16_t port, const QStringList& more = {},
                       const QProcessEnvironment& env = {}, const QString& keyboard = "xtest") {
        receiver_.setProcessEnvironment(env.isEmpty() ? test::privateSession(runtimeDir_) : env);
        receiver_.start(receiverPath_, QStringList{"--headless", "--keyboard", keyboard, "--port",
                                                   QString::number(port)} +
                                           more);
        ASSERT_TRUE(receiver_.waitForStarted(5000));
    }

    // The whole of stderr once the receiver has ended, or what it wrote so far.
    std::string errorOutput() { return receiver_.readAllStandardError().toStdString(); }

    // Stderr until it holds `text`, at most 15 s; all of it that came.
    std::string waitForError(const std::string& text) {
        std::string err;
        for (int tries = 0; tries < 150 && err.find(text) == std::string::npos; ++tries) {
            receiver_.waitForReadyRead(100);
            err += errorOutput();
        }
        return err;
    }

    QString receiverPath_;
    QTemporaryDir runtimeDir_;
    QProcess probe_;
    test::LineReader probeLines_{probe_};
    QProcess receiver_;
    test::LineReader out_{receiver_};
};

TEST_F(HeadlessReceiverTest, PrintsLinkAndCodeThenTurnsALanCommandIntoAKeyUntilSigterm) {
    const std::uint16_t preferred = testing::freeReceiverPort();
    ASSERT_NE(preferred, 0);
    // The preferred port is taken, so the receiver moves on to the next one.
    testing::PortBlocker taken(preferred);
    ASSERT_TRUE(taken.holds());
    // An X11 session, so the answer names the focused window as X11 tells it.
    QProcessEnvironment env = test::privateSession(runtimeDir_);
    env.remove("SWAYSOCK");
    env.insert("XDG_SESSION_TYPE", "x11");
    startReceiver(preferred, {}, env);

    const auto linkLine = out_.waitForPrefix("LAN pairing link: ", 15s);
    taken.release();
    ASSERT_TRUE(linkLine.has_value()) << receiver_.readAllStandardError().toStdString();
    const std::string link = linkLine->substr(std::string("LAN pairing link: ").size());
    const QRegularExpressionMatch parts =
        QRegularExpression(R"(^http://(\d+\.\d+\.\d+\.\d+):(\d+)/\?k=([a-z2-9]{8})$)")
            .match(QString::fromStdString(link));
    ASSERT_TRUE(parts.hasMatch()) << link;
    EXPECT_EQ(parts.captured(2).toInt(), preferred + 1);
    const std::string port = parts.captured(2).toStdString();
    const std::string token = parts.captured(3).toStdString();

    // The QR code follows on the next lines and scans as the link.
    std::string qr;
    while (auto line = out_.waitFor([](const std::string&) { return true; }, 5s)) {
        qr += *line + "\n";
        if (line->find("\u2580\u2580\u2580\u2580") == 0) break;  // the last, half-filled line
    }
    EXPECT_EQ(test::decodeHalfBlockQr(qr), std::vector<std::string>{link});

    const std::string answer = test::httpRequest(static_cast<std::uint16_t>(std::stoi(port)),
                                                 "POST", "/api/lan-cmd?k=" + token + "&cmd=next");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // The key went out before the answer, which says so and where it landed.
    EXPECT_TRUE(answer.ends_with(
        R"({"ok":true,"cmd":"next","pressed":true,"window":"lecternix key probe"})"))
        << answer;

    EXPECT_TRUE(probeLines_.waitForPrefix("press Right ", 10s).has_value());
    EXPECT_TRUE(probeLines_.waitForPrefix("release Right ", 10s).has_value());
    const auto activity = out_.waitFor(
        [](const std::string& l) {
            return QRegularExpression(R"(^\[\d\d:\d\d:\d\d\] Sent NEXT via LAN Wi-Fi \(#1\)$)")
                .match(QString::fromStdString(l))
                .hasMatch();
        },
        10s);
    EXPECT_TRUE(activity.has_value());

    // A wrong token is refused and presses nothing.
    const std::string refused = test::httpRequest(static_cast<std::uint16_t>(std::stoi(port)),
                                                  "POST", "/api/lan-cmd?k=wrongkey&cmd=prev");
    EXPECT_EQ(refused.rfind("HTTP/1.1 200", 0), std::string::npos) << refused;

    receiver_.terminate();
    ASSERT_TRUE(receiver_.waitForFinished(10000));
    EXPECT_EQ(receiver_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver_.exitCode(), 0);
    probe_.waitForReadyRead(200);
    while (probe_.canReadLine()) {
        EXPECT_EQ(probe_.readLine().indexOf("Left"), -1) << "the refused command pressed a key";
    }
}

// What the process has mapped: /proc/PID/maps.
std::string mappedFiles(qint64 pid) {
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    if (!maps.open(QIODevice::ReadOnly)) return {};
    return maps.readAll().toStdString();
}

// A headless run maps no window toolkit, no platform plugin and, of the keyboard backends and
// the HTTPS client, only the module of the backend it chose.
TEST_F(HeadlessReceiverTest, MapsOnlyTheBackendItChoseAndNoWindowLibraries) {
    struct Case {
        const char* keyboard;
        std::vector<std::string> mapped;
        std::vector<std::string> notMapped;
    };
    const std::vector<std::string> never = {"libQt6Widgets",
                                            "libQt6Gui",
                                            "/platforms/",
                                            "libcurl",
                                            "lecternix-receiver-window.so",
                                            "lecternix-http-curl.so"};
    const std::vector<Case> cases = {
        {"xtest",
         {"lecternix-keyboard-xtest.so", "libxcb-xtest", "libxkbcommon-x11"},
         {"lecternix-keyboard-uinput.so", "libevdev", "lecternix-keyboard-wlr.so"}},
        {"uinput",
         {"lecternix-keyboard-uinput.so", "libevdev"},
         // libxcb may come with the focus binding of the X11 session, never XTest.
         {"lecternix-keyboard-xtest.so", "libxcb-xtest", "libwayland-client"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyboard);
        const std::uint16_t port = testing::freeReceiverPort();
        ASSERT_NE(port, 0);
        receiver_.setProcessEnvironment(test::privateSession(runtimeDir_));
        receiver_.start(receiverPath_,
                        {"--headless", "--keyboard", c.keyboard, "--port", QString::number(port)});
        ASSERT_TRUE(receiver_.waitForStarted(5000));
        ASSERT_TRUE(out_.waitForPrefix("LAN pairing link: ", 15s).has_value()) << errorOutput();
        const std::string maps = mappedFiles(receiver_.processId());
        ASSERT_NE(maps.find("lecternix-receiver"), std::string::npos) << "maps not read";
        for (const std::string& name : c.mapped)
            EXPECT_NE(maps.find(name), std::string::npos) << name;
        for (const std::vector<std::string>* absent : {&c.notMapped, &never}) {
            for (const std::string& name : *absent) {
                EXPECT_EQ(maps.find(name), std::string::npos) << name << " is mapped";
            }
        }
        // Qt D-Bus comes only with the slide show bindings, which ask their programs on the
        // session bus.
        if (maps.find("libQt6DBus") != std::string::npos) {
            EXPECT_NE(maps.find("lecternix-slides-"), std::string::npos)
                << "libQt6DBus is mapped without a slide show binding";
        }
        test::stop(receiver_);
    }
}

// Each profile's four keys arrive at the focused window as that profile's keysyms with no
// modifier in effect, whether the profile comes from the command line or the settings file; the
// command line beats the file, a bad line of the file is named on stderr, and the status route
// names the profile.
TEST_F(HeadlessReceiverTest, KeyProfilesPressTheirKeysWithoutModifiers) {
    struct Case {
        const char* what;
        const char* file;  // the settings file's text, null for none
        QStringList arguments;
        std::vector<std::string> keysyms;  // for next, prev, blackout, esc
        std::string profile;
        std::string warning;  // the start of a line on stderr, "" for none
    };
    const std::vector<std::string> arrows = {"Right", "Left", "b", "Escape"};
    const std::vector<std::string> pages = {"Next", "Prior", "b", "Escape"};
    const Case cases[] = {
        {"default", nullptr, {}, arrows, "arrows", ""},
        {"--keys pages", nullptr, {"--keys", "pages"}, pages, "pages", ""},
        {"the settings file, past a comment and a bad line",
         "# venue clicker keys\nkeys = pages\nkeys pages\n",
         {},
         pages,
         "pages",
         "/lecternix/receiver.conf line 3: expected 'name = value'"},
        {"the command line over the file",
         "keys = pages\n",
         {"--keys", "arrows"},
         arrows,
         "arrows",
         ""},
    };
    const QString settings = runtimeDir_.path() + "/config/lecternix/receiver.conf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(settings);
        if (c.file != nullptr) {
            ASSERT_TRUE(QDir().mkpath(QFileInfo(settings).path()));
            QFile file(settings);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.file);
        }
        const std::uint16_t port = testing::freeReceiverPort();
        ASSERT_NE(port, 0);
        startReceiver(port, c.arguments);
        const auto linkLine = out_.waitForPrefix("LAN pairing link: ", 15s);
        ASSERT_TRUE(linkLine.has_value()) << errorOutput();
        const std::string token = linkLine->substr(linkLine->size() - 8);
        const std::uint16_t bound = static_cast<std::uint16_t>(
            QString::fromStdString(*linkLine).section(':', 3, 3).section('/', 0, 0).toUInt());

        const std::string info = test::httpRequest(bound, "GET", "/api/lan-info?k=" + token);
        EXPECT_NE(info.find("\"keys\":\"" + c.profile + "\""), std::string::npos) << info;

        const char* commands[] = {"next", "prev", "blackout", "esc"};
        for (std::size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE(commands[i]);
            test::httpRequest(bound, "POST", "/api/lan-cmd?k=" + token + "&cmd=" + commands[i]);
            for (const char* kind : {"press ", "release "}) {
                const auto event = probeLines_.waitFor(
                    [](const std::string& l) {
                        return l.rfind("press ", 0) == 0 || l.rfind("release ", 0) == 0;
                    },
                    10s);
                ASSERT_TRUE(event.has_value());
                const QStringList words = QString::fromStdString(*event).split(' ');
                ASSERT_EQ(words.size(), 3) << *event;
                EXPECT_EQ(words[0].toStdString() + " ", kind);
                EXPECT_EQ(words[1].toStdString(), c.keysyms[i]);
                EXPECT_EQ(words[2].toUInt(nullptr, 16) & 0xffu, 0u) << "a modifier was down";
            }
        }
        receiver_.terminate();
        ASSERT_TRUE(receiver_.waitForFinished(10000));
        EXPECT_EQ(receiver_.exitCode(), 0);
        const std::string err = errorOutput();
        if (c.warning.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_NE(err.find(c.warning), std::string::npos) << err;
            EXPECT_NE(err.find("; the line is ignored.\n"), std::string::npos) << err;
        }
    }
    QFile::remove(settings);
}

// A backend that cannot press (the portal, with no session bus to reach it) refuses every
// command, and the phone is told so with the activity line's words, beside the window that has
// the focus; no key arrives.
TEST_F(HeadlessReceiverTest, ARefusingBackendAnswersPressedFalseWithTheRefusal) {
    const std::uint16_t port = testing::freeReceiverPort();
    ASSERT_NE(port, 0);
    QProcessEnvironment env = test::privateSession(runtimeDir_);
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtimeDir_.path() + "/no-bus");
    startReceiver(port, {}, env, "portal");
    const auto linkLine = out_.waitForPrefix("LAN pairing link: ", 15s);
    ASSERT_TRUE(linkLine.has_value()) << errorOutput();
    const std::string token = linkLine->substr(linkLine->size() - 8);

    for (const char* command : {"next", "blackout"}) {
        SCOPED_TRACE(command);
        const std::string answer = test::httpRequest(
            port, "POST", "/api/lan-cmd?k=" + token + "&cmd=" + std::string(command));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_TRUE(answer.ends_with(R"({"ok":true,"cmd":")" + std::string(command) +
                                     R"(","pressed":false,"reason":"Grant keyboard access first )"
                                     R"(so Linux allows slide keystrokes.",)"
                                     R"("window":"lecternix key probe"})"))
            << answer;
    }
    const std::string info = test::httpRequest(port, "GET", "/api/lan-info?k=" + token);
    EXPECT_NE(info.find(R"("trusted":false)"), std::string::npos) << info;
    probe_.waitForReadyRead(200);
    while (probe_.canReadLine()) {
        EXPECT_EQ(probe_.readLine().indexOf("press"), -1) << "a refused command pressed a key";
    }
}

// Both stop signals end it with status 0, also where signalfd cannot be made (a preloaded shim
// refuses it here).
TEST_F(HeadlessReceiverTest, SigintAndSigtermEndItWithStatusZeroWithOrWithoutSignalfd) {
    const QString shim = test::programFromEnvironment("LECTERNIX_SIGNALFD_REFUSED");
    ASSERT_FALSE(shim.isEmpty());
    for (const bool refused : {false, true}) {
        for (const int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(refused ? "without" : "with") + " signalfd, signal " +
                         std::to_string(signal));
            const std::uint16_t preferred = testing::freeReceiverPort();
            ASSERT_NE(preferred, 0);
            QProcessEnvironment env = test::privateSession(runtimeDir_);
            if (refused) {
                env.insert("LD_PRELOAD", shim);
                // A sanitizer build wants its runtime first; the shim comes before it here.
                const QString asan = env.value("ASAN_OPTIONS");
                env.insert("ASAN_OPTIONS",
                           (asan.isEmpty() ? "" : asan + ":") + "verify_asan_link_order=0");
            }
            startReceiver(preferred, {}, env);
            ASSERT_TRUE(out_.waitForPrefix("LAN pairing link: ", 15s).has_value());
            ::kill(static_cast<pid_t>(receiver_.processId()), signal);
            ASSERT_TRUE(receiver_.waitForFinished(10000));
            EXPECT_EQ(receiver_.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(receiver_.exitCode(), 0);
            EXPECT_EQ(errorOutput().find("signalfd refused by the test shim") != std::string::npos,
                      refused);
        }
    }
}

// An X server of the test's own, on `number` (one that has gone) or on a number from 300 up that
// no server holds: the lowest-free choice of -displayfd, which every other test's server makes,
// stays below those, so the number is still free when the test starts a server on it again.
class XServer {
public:
    explicit XServer(const std::optional<std::string>& number = std::nullopt) {
        for (int attempt = 0; attempt < 40 && number_.empty(); ++attempt) {
            const std::string candidate =
                number ? *number : std::to_string(300 + (::getpid() * 7 + attempt * 13) % 600);
            const bool held =
                QFileInfo::exists(QString::fromStdString("/tmp/.X" + candidate + "-lock")) ||
                QFileInfo::exists(QString::fromStdString("/tmp/.X11-unix/X" + candidate));
            if (!held || number) start(candidate);
            if (number) break;
        }
    }
    ~XServer() { test::stop(server_); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    // The display number once the server is ready; empty when it did not start.
    const std::string& number() const { return number_; }

    // Ends it at once, as a crash does: no client is told.
    void kill() {
        server_.kill();
        server_.waitForFinished(5000);
    }

private:
    void start(const std::string& candidate) {
        server_.setStandardErrorFile(QProcess::nullDevice());
        server_.start("Xvfb", {QString::fromStdString(":" + candidate), "-displayfd", "1",
                               "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"});
        if (lines_.waitFor([](const std::string&) { return true; }, 10s) == candidate) {
            number_ = candidate;
        } else {
            test::stop(server_);
        }
    }

    QProcess server_;
    test::LineReader lines_{server_};
    std::string number_;
};

// The X server goes away under a running receiver, in the middle of a batch of taps: every
// answer comes, each either pressed or naming the lost display, never "receiver busy". A new
// server on the same display number, with another keymap, gets the keys again without a restart.
// Lost once more, a stop signal still ends the receiver at once.
TEST_F(HeadlessReceiverTest, ItSurvivesItsXServerAndPressesAgainOnTheNextOneOfTheSameDisplay) {
    std::optional<XServer> server(std::in_place);
    ASSERT_FALSE(server->number().empty()) << "Xvfb did not start";
    const std::string display = ":" + server->number();
    const std::string lostReason =
        "The X display " + display + " went away; keys wait until it answers again.";
    QProcessEnvironment env = test::privateSession(runtimeDir_);
    env.insert("HOME", runtimeDir_.path());
    env.insert("DISPLAY", QString::fromStdString(display));
    env.insert("XDG_SESSION_TYPE", "x11");
    env.remove("SWAYSOCK");
    env.remove("WAYLAND_DISPLAY");

    QProcess probe;
    test::LineReader probeLines{probe};
    const auto startProbe = [&] {
        probe.setProcessEnvironment(env);
        probe.start(test::programFromEnvironment("LECTERNIX_X11_PROBE"), {});
        return probeLines.waitFor([](const std::string& l) { return l == "ready"; }, 10s);
    };
    ASSERT_TRUE(startProbe().has_value());

    const std::uint16_t port = testing::freeReceiverPort();
    ASSERT_NE(port, 0);
    startReceiver(port, {}, env);
    const auto linkLine = out_.waitForPrefix("LAN pairing link: ", 15s);
    ASSERT_TRUE(linkLine.has_value()) << errorOutput();
    const std::string tap = "/api/lan-cmd?k=" + linkLine->substr(linkLine->size() - 8) + "&cmd=";
    const std::string pressed = R"("pressed":true,"window":"lecternix key probe"})";
    EXPECT_TRUE(test::httpRequest(port, "POST", tap + "next").ends_with(pressed));
    EXPECT_TRUE(probeLines.waitForPrefix("release Right ", 10s).has_value());

    constexpr int kBatch = 12;
    std::vector<std::string> answers(kBatch);
    std::vector<std::thread> phones;
    for (int i = 0; i < kBatch; ++i) {
        phones.emplace_back([&, i] { answers[i] = test::httpRequest(port, "POST", tap + "next"); });
        if (i == kBatch / 3) server->kill();
    }
    for (std::thread& phone : phones) phone.join();
    test::stop(probe);
    for (const std::string& answer : answers) {
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
        EXPECT_TRUE(answer.find(R"("pressed":true)") != std::string::npos ||
                    answer.find(R"("pressed":false,"reason":")" + lostReason + "\"") !=
                        std::string::npos)
            << answer;
    }
    for (const char* command : {"next", "blackout"}) {
        SCOPED_TRACE(command);
        const std::string answer = test::httpRequest(port, "POST", tap + command);
        EXPECT_TRUE(answer.ends_with(R"("pressed":false,"reason":")" + lostReason + "\"}"))
            << answer;
    }
    EXPECT_TRUE(out_.waitFor([&](const std::string& l) { return l == lostReason; }, 5s))
        << "the loss is not told";

    // The same display again, with a Russian keymap: B is in no group and needs a spare keycode.
    server.emplace(display.substr(1));
    ASSERT_EQ(server->number(), display.substr(1)) << "Xvfb did not start on " << display;
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " -layout ru").c_str()), 0);
    ASSERT_TRUE(startProbe().has_value());
    EXPECT_TRUE(out_.waitFor(
        [&](const std::string& l) {
            return l.starts_with("The X display " + display + " answers");
        },
        10s))
        << "the return is not told";
    std::string answer;
    for (int attempt = 0; attempt < 50 && !answer.ends_with(pressed); ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(200ms);
        answer = test::httpRequest(port, "POST", tap + "blackout");
    }
    EXPECT_TRUE(answer.ends_with(pressed)) << answer;
    EXPECT_TRUE(probeLines.waitForPrefix("press b ", 10s).has_value());
    EXPECT_TRUE(test::httpRequest(port, "POST", tap + "next").ends_with(pressed));
    EXPECT_TRUE(probeLines.waitForPrefix("press Right ", 10s).has_value());

    server->kill();
    test::stop(probe);
    EXPECT_TRUE(test::httpRequest(port, "POST", tap + "prev").find(lostReason) !=
                std::string::npos);
    ::kill(static_cast<pid_t>(receiver_.processId()), SIGTERM);
    EXPECT_TRUE(receiver_.waitForFinished(1000)) << "SIGTERM did not end it within a second";
    EXPECT_EQ(receiver_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(receiver_.exitCode(), 0);
}

// Said once, on stderr, with the way out. A run that ends for it has no cloud sentence, also
// with a relay set: without --cloud or --join no cloud room is going to work.
TEST_F(HeadlessReceiverTest, AllSevenPortsTakenSayWhichOnceOnStderrAndExitWithOne) {
    for (const QStringList& relay : {QStringList{}, QStringList{"--relay", "http://127.0.0.1:9"}}) {
        SCOPED_TRACE(relay.isEmpty() ? "no relay" : "a relay, no room asked for");
        std::vector<testing::PortBlocker> taken = testing::reserveFreeRange(7);
        ASSERT_EQ(taken.size(), 7u);
        const std::uint16_t first = taken.front().port();
        const std::string message = "No free LAN port: tried " + std::to_string(first) + " to " +
                                    std::to_string(first + 6) +
                                    ", all in use; --port N tries N to N+6.";
        startReceiver(first, relay);
        ASSERT_TRUE(receiver_.waitForFinished(15000)) << "still running with no port to offer";
        EXPECT_EQ(receiver_.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(receiver_.exitCode(), 1);
        EXPECT_EQ(errorOutput(), message + "\n");
        EXPECT_FALSE(out_.waitForPrefix("No free", 1s).has_value()) << "printed twice";
    }
}

// A joined room keeps the receiver useful without a LAN port; with a port, the terminal shows
// the LAN link beside the room.
TEST_F(HeadlessReceiverTest, AJoinedRoomRunsBesideTheLanLinkOrWithoutAPort) {
    // Nothing listens on the relay's port: the polls fail at once, which changes nothing here.
    std::vector<testing::PortBlocker> relayPort = testing::reserveFreeRange(1);
    ASSERT_EQ(relayPort.size(), 1u);
    const QString relay = QString("http://127.0.0.1:%1").arg(relayPort.front().port());
    relayPort.front().release();
    const QStringList join = {"--relay", relay, "--join", "ab12cd"};

    for (const bool portsTaken : {false, true}) {
        SCOPED_TRACE(portsTaken ? "no free port" : "a free port");
        std::vector<testing::PortBlocker> taken = testing::reserveFreeRange(7);
        ASSERT_EQ(taken.size(), 7u);
        const std::uint16_t first = taken.front().port();
        if (!portsTaken) taken.clear();
        startReceiver(first, join);
        EXPECT_TRUE(
            out_.waitFor([](const std::string& l) { return l == "Cloud room PIN: AB12CD"; }, 15s)
                .has_value());
        if (portsTaken) {
            const std::string err = waitForError("Cloud rooms still work.\n");
            EXPECT_NE(err.find("No free LAN port: tried " + std::to_string(first) + " to " +
                               std::to_string(first + 6) +
                               ", all in use; --port N tries N to N+6. Cloud rooms still work.\n"),
                      std::string::npos)
                << err;
            EXPECT_FALSE(receiver_.waitForFinished(1000)) << "a joined room keeps it running";
        } else {
            const auto link = out_.waitForPrefix("LAN pairing link: http://", 15s);
            ASSERT_TRUE(link.has_value());
            EXPECT_NE(link->find(":" + std::to_string(first) + "/?k="), std::string::npos) << *link;
        }
        receiver_.terminate();
        ASSERT_TRUE(receiver_.waitForFinished(10000));
        EXPECT_EQ(receiver_.exitCode(), 0);
    }
}

// The process ends before any window, listener or key backend exists: it needs no display.
TEST(ReceiverCommandLine, BadValueExitsWithTwoBeforeAnythingStartsAndNoDisplayPointsToHeadless) {
    const QString receiverPath = test::programFromEnvironment("LECTERNIX_RECEIVER");
    ASSERT_FALSE(receiverPath.isEmpty());
    struct Case {
        QStringList arguments;
        const char* variable;  // set to "ftp://relay.example.org" when not null
        const char* named;
    };
    const std::vector<Case> cases = {
        {{"--port", "0"}, nullptr, "--port"},
        {{"--headless", "--port", "65530"}, nullptr, "--port"},
        {{"--keyboard", "nope"}, nullptr, "--keyboard"},
        {{"--frobnicate"}, nullptr, "frobnicate"},
        {{"--headless"}, "LECTERNIX_RELAY_URL", "LECTERNIX_RELAY_URL"},
    };
    QTemporaryDir session;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        QProcessEnvironment env = test::privateSession(session);
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        if (c.variable != nullptr) env.insert(c.variable, "ftp://relay.example.org");
        QProcess receiver;
        receiver.setProcessEnvironment(env);
        receiver.start(receiverPath, c.arguments);
        ASSERT_TRUE(receiver.waitForFinished(10000));
        EXPECT_EQ(receiver.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(receiver.exitCode(), 2);
        EXPECT_EQ(receiver.readAllStandardOutput(), "");
        const QString err = QString::fromUtf8(receiver.readAllStandardError());
        EXPECT_TRUE(err.section('\n', 0, 0).contains(c.named)) << err.toStdString();
        EXPECT_TRUE(err.contains("Usage: lecternix-receiver [options]")) << err.toStdString();
    }

    // Without a display the window cannot open: a hint at --headless, not Qt's abort.
    QProcessEnvironment noDisplay = test::privateSession(session);
    noDisplay.remove("DISPLAY");
    noDisplay.remove("WAYLAND_DISPLAY");
    noDisplay.remove("QT_QPA_PLATFORM");
    QProcess windowed;
    windowed.setProcessEnvironment(noDisplay);
    windowed.start(receiverPath, {});
    ASSERT_TRUE(windowed.waitForFinished(10000));
    EXPECT_EQ(windowed.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(windowed.exitCode(), 1);
    EXPECT_TRUE(windowed.readAllStandardError().contains("use --headless"));

    // A display that does not answer, whether Qt would choose it or was told to: a clear
    // message and status 1, not Qt's abort.
    for (const char* platform : {"", "xcb"}) {
        SCOPED_TRACE(std::string("QT_QPA_PLATFORM=") + platform);
        QProcessEnvironment gone = noDisplay;
        gone.insert("DISPLAY", ":55");
        if (*platform != '\0') gone.insert("QT_QPA_PLATFORM", platform);
        QProcess unreachable;
        unreachable.setProcessEnvironment(gone);
        unreachable.start(receiverPath, {});
        ASSERT_TRUE(unreachable.waitForFinished(10000));
        EXPECT_EQ(unreachable.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(unreachable.exitCode(), 1);
        const QString err = QString::fromUtf8(unreachable.readAllStandardError());
        EXPECT_TRUE(err.contains("no X server answers at DISPLAY=:55")) << err.toStdString();
        EXPECT_TRUE(err.contains("use --headless")) << err.toStdString();
        EXPECT_FALSE(err.contains("Reinstalling")) << err.toStdString();
    }

    QProcess version;
    version.start(receiverPath, {"--version"});
    ASSERT_TRUE(version.waitForFinished(10000));
    EXPECT_EQ(version.exitCode(), 0);
    EXPECT_EQ(version.readAllStandardOutput(), "lecternix-receiver 1.0.0\n");
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
