// The slide show bindings against the real programs (pdfpc, Okular) on this program's Xvfb and a
// private session bus it starts, with a deck the test writes; and the pdfpc binding against a
// stand-in that stalls or vanishes mid-call (stalling_pdfpc.py). Each program's case is skipped
// when its package is missing; the whole run (status 77) when the bus cannot start.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "platform/slides/slide_show_factory.h"
#include "platform/slides_dbus/pdfpc_slide_show.h"
#include "support/child_process.h"
#include "support/main_thread_watch.h"
#include "support/own_home.h"
#include "support/pdf_deck.h"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include "support/x11_desktop.h"

#include <X11/keysym.h>

namespace lecternix {
namespace {

using test_support::ChildProcess;
using test_support::Watched;
using test_support::watchMainThread;
using test_support::writeDeck;
using test_support::X11Desktop;

constexpr int kSkipped = 77;
constexpr int kWaitMs = 20000;

bool waitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
    return QTest::qWaitFor(condition, ms);
}

// A slide show program started by the test, stopped (and waited for) at the end.
class Program {
public:
    Program(const QString& program, const QStringList& arguments, const QString& folder) {
        process_.setWorkingDirectory(folder);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start(program, arguments);
    }
    ~Program() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() { return process_.waitForStarted(5000); }
    qint64 pid() const { return process_.processId(); }

private:
    QProcess process_;
};

bool installed(const char* program) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty();
}

bool busNameOwned(const QString& name) {
    return QDBusConnection::sessionBus().interface()->isServiceRegistered(name).value();
}

// The slide of the focused program, as the receiver would read it, with the changes counted.
struct FocusedSlides {
    FocusedSlides()
        : shows(createFocusedSlideShow(LECTERNIX_MODULE_BUILD_DIR, [this] { ++changes; })) {}
    std::optional<Slide> current() const { return shows ? shows->current() : std::nullopt; }
    int changes = 0;
    std::unique_ptr<FocusedSlideShow> shows;
};

class SlideShowProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(desktop_.open()) << "needs the test's Xvfb";
        deck_ = std::filesystem::path(folder_.path().toStdString()) / "deck.pdf";
        writeDeck(deck_, 5);
    }

    QTemporaryDir folder_;
    X11Desktop desktop_;
    std::filesystem::path deck_;
};

TEST_F(SlideShowProgramsTest, PdfpcTellsTheSlideItShowsAndItsNotesAsKeysTurnThem) {
    if (!installed("pdfpc")) GTEST_SKIP() << "pdfpc (pdf-presenter-console) is not installed";
    // Notes of pdfpc's own file beside the deck: markup and an ampersand stay text.
    std::ofstream(folder_.filePath("deck.pdfpc").toStdString())
        << R"({"pdfpcFormat":2,"pages":[{"idx":1,"label":"2","overlay":0,)"
           R"("note":"Say <b>hello</b> & wave"}]})";
    Program pdfpc("pdfpc", {"-w", "presenter", "-S", "deck.pdf"}, folder_.path());
    ASSERT_TRUE(pdfpc.started());
    std::optional<Window> window;
    ASSERT_TRUE(waitFor([&] { return (window = desktop_.windowOf(pdfpc.pid())).has_value(); }));
    ASSERT_TRUE(waitFor([] { return busNameOwned(QStringLiteral("io.github.pdfpc")); }));
    desktop_.focus(*window);

    FocusedSlides slides;
    ASSERT_TRUE(slides.shows) << "no X11 focus binding";
    // pdfpc says nothing of its slide until it changes: nothing shown, no guess of slide 1.
    slides.shows->refresh();
    QTest::qWait(1000);
    EXPECT_EQ(slides.current(), std::nullopt);

    // Keys pressed at the computer: each change comes without asking.
    struct Step {
        KeySym key;
        Slide slide;
    };
    const std::vector<Step> steps = {
        {XK_Right, {2, 5, "Say <b>hello</b> & wave"}},
        {XK_Right, {3, 5, std::nullopt}},
        {XK_Left, {2, 5, "Say <b>hello</b> & wave"}},
        {XK_End, {5, 5, std::nullopt}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.slide.number);
        desktop_.focus(*window);
        desktop_.press(step.key);
        EXPECT_TRUE(waitFor([&] { return slides.current() == step.slide; }))
            << (slides.current() ? slides.current()->number : 0);
    }
    EXPECT_GE(slides.changes, 4);

    // Another window in front: pdfpc's slide is not its slide.
    desktop_.focus(desktop_.ownWindow());
    slides.shows->update();
    EXPECT_EQ(slides.current(), std::nullopt);
}

TEST_F(SlideShowProgramsTest, OkularIsAskedItsPageAfterAPressAndAtAnInterval) {
    if (!installed("okular")) GTEST_SKIP() << "okular is not installed";
    std::optional<Program> okular;
    okular.emplace("okular", QStringList{"--page", "3", QString::fromStdString(deck_.string())},
                   folder_.path());
    ASSERT_TRUE(okular->started());
    const qint64 pid = okular->pid();
    std::optional<Window> window;
    ASSERT_TRUE(waitFor([&] { return (window = desktop_.windowOf(pid)).has_value(); }));
    const QString name = QStringLiteral("org.kde.okular-%1").arg(pid);
    ASSERT_TRUE(waitFor([&] { return busNameOwned(name); }));
    desktop_.focus(*window);

    FocusedSlides slides;
    ASSERT_TRUE(slides.shows) << "no X11 focus binding";
    ASSERT_TRUE(waitFor([&] { return slides.current() == Slide{3, 5, std::nullopt}; }));

    // Turned at the computer, never asked after a press here: the interval finds it. (How far
    // Page Down goes depends on the window's size; Ctrl+Home is the first page.)
    // Okular takes keys only once its page view has the focus, which may come after its D-Bus
    // name: a press it dropped is sent again (at most five, 2 s apart), as a user would.
    const int changesBefore = slides.changes;
    bool turned = false;
    for (int press = 0; press < 5 && !turned; ++press) {
        desktop_.focus(*window);
        desktop_.press(XK_Next);
        turned = waitFor([&] { return slides.current() && slides.current()->number > 3; }, 2000);
    }
    EXPECT_TRUE(turned);
    EXPECT_GT(slides.changes, changesBefore);
    desktop_.focus(*window);
    desktop_.press(XK_Home, true);
    EXPECT_TRUE(waitFor([&] { return slides.current() == Slide{1, 5, std::nullopt}; }));

    // Okular quits: nothing.
    okular.reset();
    EXPECT_TRUE(waitFor([&] { return slides.current() == std::nullopt; }));
}

// The pdfpc binding against stalling_pdfpc.py: what a hung or vanishing program does to it.
class BadPdfpcTest : public ::testing::Test {
protected:
    // The stand-in, its notes answered as `mode` says (see the script).
    std::optional<ChildProcess> start(const std::string& mode) {
        std::optional<ChildProcess> child =
            ChildProcess::start({LECTERNIX_SYSTEM_PYTHON3, LECTERNIX_STALLING_PDFPC, mode});
        if (!child || child->readLine(std::chrono::seconds(10)) != "ready") return std::nullopt;
        return child;
    }

    // Reads the stand-in's lines while the main thread's loop runs, until `line` comes.
    static bool waitForLine(ChildProcess& child, const std::string& line) {
        return waitFor([&] { return child.readLine(std::chrono::milliseconds(20)) == line; });
    }

    static qint64 ownerPid() {
        return QDBusConnection::sessionBus()
            .interface()
            ->servicePid(QStringLiteral("io.github.pdfpc"))
            .value();
    }

    // Makes the stand-in signal the 0-based slide `number`, without waiting for it.
    static void signal(int number) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("io.github.pdfpc"), QStringLiteral("/io/github/pdfpc"),
            QStringLiteral("org.lecternix.test.Steer"), QStringLiteral("Signal"));
        call << number;
        QDBusConnection::sessionBus().call(call, QDBus::NoBlock);
    }
};

TEST_F(BadPdfpcTest, AProgramThatStallsMidCallTimesOutWithoutHoldingTheMainThread) {
    std::optional<ChildProcess> standIn = start("stall");
    ASSERT_TRUE(standIn) << "stalling_pdfpc.py did not start";
    const qint64 pid = ownerPid();
    int changes = 0;
    const std::chrono::milliseconds timeout{2000};
    PdfpcSlideShow show(
        QDBusConnection::sessionBus(), [&] { ++changes; }, timeout);
    // The notes are asked once the owner is known, and come back empty.
    ASSERT_TRUE(waitForLine(*standIn, "notes asked"));

    signal(2);
    ASSERT_TRUE(waitFor([&] { return show.slideOf(pid).has_value(); }));
    // The slide is told at once; the notes' question then stalls for 30 s in the program.
    EXPECT_EQ(show.slideOf(pid), (Slide{3, 5, std::nullopt}));
    const int changesAtSignal = changes;
    const Watched watched = watchMainThread([&] { return changes > changesAtSignal; });
    EXPECT_TRUE(watched.met) << "the stalled question never ended";
    EXPECT_LT(watched.longestGapMs, timeout.count() / 2) << "the main thread waited";
    EXPECT_EQ(show.slideOf(pid), (Slide{3, 5, std::nullopt}));
}

TEST_F(BadPdfpcTest, AProgramThatVanishesMidCallLeavesNoSlide) {
    std::optional<ChildProcess> standIn = start("vanish");
    ASSERT_TRUE(standIn) << "stalling_pdfpc.py did not start";
    const qint64 pid = ownerPid();
    int changes = 0;
    PdfpcSlideShow show(
        QDBusConnection::sessionBus(), [&] { ++changes; }, std::chrono::milliseconds(10000));
    // The stand-in leaves in the middle of the first notes' question.
    const Watched watched = watchMainThread([&] { return !busNameOwned("io.github.pdfpc"); });
    EXPECT_TRUE(watched.met);
    EXPECT_LT(watched.longestGapMs, 5000) << "the main thread waited";
    EXPECT_TRUE(waitFor([&] { return changes > 0; }));
    EXPECT_EQ(show.slideOf(pid), std::nullopt);
}

TEST_F(BadPdfpcTest, NotesWithControlBytesAndMarkupAreText) {
    std::optional<ChildProcess> standIn = start("text:<i>Intro</i>\r\n\x1b[1mBold\x07 end");
    ASSERT_TRUE(standIn) << "stalling_pdfpc.py did not start";
    const qint64 pid = ownerPid();
    PdfpcSlideShow show(
        QDBusConnection::sessionBus(), [] {}, std::chrono::milliseconds(5000));
    ASSERT_TRUE(waitForLine(*standIn, "notes asked"));
    signal(0);
    EXPECT_TRUE(waitFor([&] {
        return show.slideOf(pid) == Slide{1, 5, "<i>Intro</i>\n[1mBold end"};
    }));
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The programs' settings and runtime files in folders of the test's own.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    lecternix::test_support::useOwnHome(home.path().toStdString());
    setenv("XDG_SESSION_TYPE", "x11", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // A private session bus for the whole program: QtDBus binds its session bus once.
    std::optional<lecternix::test_support::ChildProcess> bus =
        lecternix::test_support::ChildProcess::start({"dbus-daemon",
                                                      "--config-file=" LECTERNIX_PRIVATE_BUS_CONFIG,
                                                      "--nofork", "--print-address=1"});
    const std::optional<std::string> address =
        bus ? bus->readLine(std::chrono::seconds(10)) : std::nullopt;
    if (!address) {
        std::printf("SKIPPED: dbus-daemon (dbus-daemon package) could not start a session bus\n");
        return lecternix::kSkipped;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
