// The Impress binding against a real LibreOffice on this program's Xvfb: the test writes a small
// presentation (notes on its second slide), opens it in `soffice` with a profile and a home of
// its own, accepting UNO on a pipe named for this run or not at all, starts the show and turns
// its slides with XTest keys, and reads what the binding tells for the focused window's process
// (the show's window names none: the X11 focus binding asks the X server whose it is). Skipped
// when LibreOffice Impress is missing.
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "platform/focus/focused_process_module.h"
#include "platform/module/module_loader.h"
#include "platform/slides/focused_slide_show.h"
#include "platform/slides_uno/impress_slide_show.h"
#include "support/main_thread_watch.h"
#include "support/own_home.h"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include "support/x11_desktop.h"

#include <X11/keysym.h>

namespace lecternix {
namespace {

using test_support::Watched;
using test_support::watchMainThread;
using test_support::X11Desktop;

// soffice's first start with a new profile takes seconds, more on a loaded machine.
constexpr int kStartWaitMs = 90000;
constexpr int kWaitMs = 20000;

bool waitFor(const std::function<bool()>& condition, int ms = kWaitMs) {
    return QTest::qWaitFor(condition, ms);
}

// A flat ODF presentation of three slides; the second has notes with markup characters and two
// paragraphs.
void writeDeck(const std::filesystem::path& path) {
    const auto slide = [](int number, const std::string& notes) {
        std::string page = "<draw:page draw:name=\"s" + std::to_string(number) +
                           "\" draw:master-page-name=\"Default\"><draw:frame svg:x=\"2cm\" "
                           "svg:y=\"2cm\" svg:width=\"20cm\" svg:height=\"4cm\"><draw:text-box>"
                           "<text:p>Slide " +
                           std::to_string(number) + "</text:p></draw:text-box></draw:frame>";
        if (!notes.empty()) {
            page +=
                "<presentation:notes><draw:frame presentation:class=\"notes\" svg:x=\"2cm\" "
                "svg:y=\"12cm\" svg:width=\"17cm\" svg:height=\"8cm\"><draw:text-box>" +
                notes + "</draw:text-box></draw:frame></presentation:notes>";
        }
        return page + "</draw:page>";
    };
    std::ofstream(path)
        << R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
           R"( xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
           R"( xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0")"
           R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
           R"( xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0")"
           R"( xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0")"
           R"( xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0")"
           R"( office:version="1.2")"
           R"( office:mimetype="application/vnd.oasis.opendocument.presentation">)"
           R"(<office:automatic-styles><style:page-layout style:name="PM1">)"
           R"(<style:page-layout-properties fo:page-width="28cm" fo:page-height="21cm"/>)"
           R"(</style:page-layout></office:automatic-styles><office:master-styles>)"
           R"(<style:master-page style:name="Default" style:page-layout-name="PM1"/>)"
           R"(</office:master-styles><office:body><office:presentation>)"
        << slide(1, "")
        << slide(2,
                 "<text:p>Say &lt;b&gt;hello&lt;/b&gt; &amp; wave</text:p>"
                 "<text:p>then go on</text:p>")
        << slide(3, "") << "</office:presentation></office:body></office:document>";
}

// The child of process `parent` named `command`, from /proc.
std::optional<pid_t> childOf(qint64 parent, const std::string& command) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long ppid = 0;
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == parent && comm == command) {
            return static_cast<pid_t>(std::stol(name));
        }
    }
    return std::nullopt;
}

// The sockets of LibreOffice's pipes in /tmp (sal's osl_createPipe, the user's own).
std::vector<std::filesystem::path> officePipes() {
    const std::string prefix = "OSL_PIPE_" + std::to_string(getuid()) + "_";
    std::vector<std::filesystem::path> pipes;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        if (entry.path().filename().string().starts_with(prefix)) pipes.push_back(entry.path());
    }
    return pipes;
}

// Whether a process listens on the Unix socket at `path`.
bool listened(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    if (name.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) close(fd);
    return connected;
}

// `soffice deck` as a presenter starts it, accepting UNO on `pipe` when one is given.
// soffice runs oosplash, which starts the office proper (soffice.bin) as its child (after
// javaldx, a child too). Both are ended at the end, the office first.
class Office {
public:
    Office(const QString& folder, const std::optional<std::string>& pipe)
        : pipesBefore_(officePipes()) {
        QStringList arguments = {"--norestore", "--nologo", "--nodefault",
                                 "-env:UserInstallation=file://" + folder + "/profile"};
        if (pipe) arguments << QString::fromStdString("--accept=pipe,name=" + *pipe + ";urp;");
        arguments << folder + "/deck.fodp";
        process_.setWorkingDirectory(folder);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.start("soffice", arguments);
    }
    ~Office() {
        if (office_) {
            kill(*office_, SIGTERM);
            waitFor([&] { return kill(*office_, 0) != 0; }, 10000);
            if (kill(*office_, 0) == 0) kill(*office_, SIGKILL);
        }
        process_.terminate();
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(5000);
        }
        // An office that was ended leaves its sockets (the pipe it accepted on, and the one of
        // its profile that a second start would pass its arguments on): those that came with
        // it and that nobody listens on now go.
        for (const auto& socketPath : officePipes()) {
            if (std::find(pipesBefore_.begin(), pipesBefore_.end(), socketPath) ==
                    pipesBefore_.end() &&
                !listened(socketPath)) {
                std::filesystem::remove(socketPath);
            }
        }
    }
    Office(const Office&) = delete;
    Office& operator=(const Office&) = delete;

    bool started() { return process_.waitForStarted(5000); }

    // The office proper, once its show is up: the first start with a new profile ends the
    // first soffice.bin, and oosplash starts another.
    std::optional<pid_t> office() {
        office_ = childOf(process_.processId(), "soffice.bin");
        return office_;
    }

private:
    std::vector<std::filesystem::path> pipesBefore_;
    QProcess process_;
    std::optional<pid_t> office_;
};

std::string describe(const std::optional<Slide>& slide) {
    if (!slide) return "no slide";
    return std::to_string(slide->number) + "/" + std::to_string(slide->count) + " notes " +
           (slide->notes ? "\"" + *slide->notes + "\"" : "none");
}

// What the receiver reads: the X11 focus module's focused process matched to the binding.
struct FocusedImpress {
    explicit FocusedImpress(const std::string& pipe) : shows(makeFocus(), [this] { ++changes; }) {
        auto show = std::make_unique<ImpressSlideShow>(
            pipe, [this] { shows.update(); }, kSlideShowQuestionTimeout,
            std::chrono::milliseconds(1000));
        binding = show.get();
        shows.add(std::move(show));
    }
    static std::unique_ptr<FocusedProcess> makeFocus() {
        auto* make = moduleFunction<decltype(lecternixMakeX11FocusedProcess)>(
            loadModuleSymbol(LECTERNIX_MODULE_BUILD_DIR, "lecternix-focus-x11.so",
                             "lecternixMakeX11FocusedProcess"));
        return make != nullptr ? std::unique_ptr<FocusedProcess>(make()) : nullptr;
    }
    std::optional<Slide> current() const { return shows.current(); }
    int changes = 0;
    FocusedSlideShow shows;
    ImpressSlideShow* binding = nullptr;  // owned by `shows`
};

class ImpressSlideShowTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QStandardPaths::findExecutable("soffice").isEmpty() ||
            !std::filesystem::exists("/usr/lib/libreoffice/program/libsdlo.so")) {
            GTEST_SKIP() << "LibreOffice Impress (libreoffice-impress) is not installed";
        }
        ASSERT_TRUE(folder_.isValid());
        ASSERT_TRUE(desktop_.open()) << "needs the test's Xvfb";
        writeDeck(folder_.filePath("deck.fodp").toStdString());
    }

    // The focus, and the pointer inside the window, as over a full-screen show.
    void focus(Window window) {
        desktop_.pointInto(window);
        desktop_.focus(window);
    }

    // A pipe name no other run or office on this machine uses.
    static std::string pipeName() { return "lecternix-test-" + std::to_string(getpid()); }

    // The show's window, once it is up, with the focus.
    // The show started from the editor with F5, as a presenter does (a show that `--show`
    // starts on a bare Xvfb takes Escape but no key that turns a slide, in 7.4), and its window,
    // once it is up, with the focus. The editor takes keys only once it is ready, which comes
    // after its window: F5 goes 3 s after the window shows, and again (at most three times)
    // where no show came within 20 s. A second F5 into a show that was starting would leave
    // one that turns no slide.
    std::optional<Window> startShow() {
        std::optional<Window> editor;
        if (!waitFor([&] { return (editor = desktop_.windowNamed("deck.fodp")).has_value(); },
                     kStartWaitMs)) {
            return std::nullopt;
        }
        QTest::qWait(3000);
        std::optional<Window> window;
        for (int press = 0; press < 3 && !window; ++press) {
            focus(*editor);
            desktop_.press(XK_F5);
            waitFor([&] { return (window = desktop_.windowNamed("Presenting")).has_value(); });
        }
        if (window) focus(*window);
        return window;
    }

    QTemporaryDir folder_;
    X11Desktop desktop_;
};

TEST_F(ImpressSlideShowTest, AnOfficeThatAcceptsTellsItsShowsSlideAndNotesUntilTheShowEnds) {
    const std::string pipe = pipeName();
    Office office(folder_.path(), pipe);
    ASSERT_TRUE(office.started());
    const std::optional<Window> window = startShow();
    ASSERT_TRUE(window) << "the slide show did not start";
    const std::optional<pid_t> pid = office.office();
    ASSERT_TRUE(pid) << "no soffice.bin";

    FocusedImpress slides(pipe);
    ASSERT_TRUE(waitFor([&] { return slides.binding->slideOf(*pid).has_value(); }, kStartWaitMs));
    EXPECT_EQ(slides.binding->slideOf(*pid), (Slide{1, 3, std::nullopt}));
    EXPECT_EQ(slides.current(), (Slide{1, 3, std::nullopt}));
    // Another process is not the office.
    EXPECT_EQ(slides.binding->slideOf(getpid()), std::nullopt);

    // The show drops the keys of its first seconds: the first is sent again (at most five
    // times, 2 s apart) until one turns the slide, as a presenter would.
    const Slide second{2, 3, "Say <b>hello</b> & wave\nthen go on"};
    bool turned = false;
    for (int press = 0; press < 5 && !turned; ++press) {
        focus(*window);
        desktop_.press(XK_Next);
        turned = waitFor([&] { return slides.current() != Slide{1, 3, std::nullopt}; }, 2000);
    }
    ASSERT_TRUE(turned);
    EXPECT_TRUE(waitFor([&] { return slides.current() == second; })) << describe(slides.current());

    // Then each key turns one slide, the notes with it.
    struct Step {
        KeySym key;
        Slide slide;
    };
    const std::vector<Step> steps = {
        {XK_Next, {3, 3, std::nullopt}},
        {XK_Prior, second},
        {XK_Prior, {1, 3, std::nullopt}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.slide.number);
        focus(*window);
        desktop_.press(step.key);
        EXPECT_TRUE(waitFor([&] { return slides.current() == step.slide; }))
            << describe(slides.current());
    }

    // The show ends; the office stays, and tells no slide.
    focus(*window);
    desktop_.press(XK_Escape);
    EXPECT_TRUE(waitFor([&] { return !slides.binding->slideOf(*pid).has_value(); }));
    EXPECT_EQ(slides.current(), std::nullopt);
}

TEST_F(ImpressSlideShowTest, AnOfficeThatDoesNotAcceptTellsNothing) {
    const std::string pipe = pipeName();
    Office office(folder_.path(), std::nullopt);
    ASSERT_TRUE(office.started());
    ASSERT_TRUE(startShow()) << "the slide show did not start";
    const std::optional<pid_t> pid = office.office();
    ASSERT_TRUE(pid) << "no soffice.bin";

    FocusedImpress slides(pipe);
    // Three rounds of asking: nothing, and nothing told.
    for (int round = 0; round < 3; ++round) {
        slides.shows.refresh();
        QTest::qWait(1000);
        EXPECT_EQ(slides.binding->slideOf(*pid), std::nullopt);
    }
    EXPECT_EQ(slides.current(), std::nullopt);
    EXPECT_EQ(slides.changes, 0);
}

TEST_F(ImpressSlideShowTest, AnOfficeThatStallsOrVanishesCountsAsNotTelling) {
    const std::string pipe = pipeName();
    Office office(folder_.path(), pipe);
    ASSERT_TRUE(office.started());
    ASSERT_TRUE(startShow()) << "the slide show did not start";
    const std::optional<pid_t> pid = office.office();
    ASSERT_TRUE(pid) << "no soffice.bin";
    const Slide first{1, 3, std::nullopt};
    const std::chrono::milliseconds timeout{500};
    const std::chrono::milliseconds interval{1000};
    auto show = std::make_unique<ImpressSlideShow>(
        pipe, [] {}, timeout, interval);
    ASSERT_TRUE(waitFor([&] { return show->slideOf(*pid) == first; }, kStartWaitMs));

    // Stopped, the office answers nothing: within a question's time-out nothing is told, and the
    // main thread never waits for it.
    kill(*pid, SIGSTOP);
    const Watched stalled = watchMainThread([&] { return !show->slideOf(*pid).has_value(); });
    EXPECT_TRUE(stalled.met);
    EXPECT_LT(stalled.longestGapMs, timeout.count() / 2) << "the main thread waited";
    // Going on, it is asked and tells again.
    kill(*pid, SIGCONT);
    EXPECT_TRUE(waitFor([&] { return show->slideOf(*pid) == first; }));

    // The binding goes while its thread waits for a stopped office: the connection is ended,
    // which releases the question (else the destructor would wait as long as the office).
    kill(*pid, SIGSTOP);
    QTest::qWait(static_cast<int>(2 * interval.count()));
    QElapsedTimer teardown;
    teardown.start();
    show.reset();
    EXPECT_LT(teardown.elapsed(), 10000) << "the destructor waited for the office";
    kill(*pid, SIGCONT);

    // The office killed: a dead office tells nothing.
    show = std::make_unique<ImpressSlideShow>(
        pipe, [] {}, timeout, interval);
    ASSERT_TRUE(waitFor([&] { return show->slideOf(*pid) == first; }, kStartWaitMs));
    kill(*pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return !show->slideOf(*pid).has_value(); }));
    QTest::qWait(static_cast<int>(2 * interval.count()));
    EXPECT_EQ(show->slideOf(*pid), std::nullopt);
}

}  // namespace
}  // namespace lecternix

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The office's settings and runtime files in folders of the test's own.
    QTemporaryDir home;
    if (!home.isValid()) return 1;
    lecternix::test_support::useOwnHome(home.path().toStdString());
    // The office's own X11 plugin, whatever desktop the test runs from.
    setenv("SAL_USE_VCLPLUGIN", "gen", 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
