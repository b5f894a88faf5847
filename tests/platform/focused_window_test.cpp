// The focused-window bindings against the real thing where it can run here: the X11 binding on
// the test's own Xvfb (see CMakeLists.txt) with windows this test makes and focuses, the sway
// binding against a stand-in for sway's IPC socket that speaks its framing.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// Google Test before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "platform/focus/sway_focused_window.h"
#include "platform/focus/x11_focused_process.h"
#include "platform/focus/x11_focused_window.h"

namespace lecternix {
namespace {

TEST(SwayTree, TheFocusedNodeAnywhereInTheTreeGivesItsName) {
    struct Case {
        const char* what;
        std::string tree;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"a tiled window two levels down",
         R"({"name":"root","focused":false,"nodes":[{"name":"eDP-1","nodes":[{"name":"1",
             "nodes":[{"name":"Terminal","focused":false},
                      {"name":"deck.odp — LibreOffice Impress","focused":true}]}]}]})",
         "deck.odp — LibreOffice Impress"},
        {"a floating window",
         R"({"nodes":[{"nodes":[],"floating_nodes":[{"name":"PDF","focused":true}]}]})", "PDF"},
        {"an empty workspace has the focus: its name",
         R"({"nodes":[{"name":"2","focused":true,"nodes":[]}]})", "2"},
        {"the focused window has no name", R"({"nodes":[{"name":null,"focused":true}]})",
         std::nullopt},
        {"nothing focused", R"({"nodes":[{"name":"a","focused":false}]})", std::nullopt},
        {"focused is not a boolean", R"({"nodes":[{"name":"a","focused":1}]})", std::nullopt},
        {"not JSON", "{\"nodes\":[", std::nullopt},
        {"not an object", R"(["focused",true])", std::nullopt},
        {"control characters kept for the answer to escape",
         R"({"focused":true,"name":"a\u0007b\nc"})", std::string("a\ab\nc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(focusedNodeName(c.tree), c.name);
    }
}

TEST(SwayTree, TheFocusedNodeGivesItsProcessWhereItHasOne) {
    struct Case {
        const char* what;
        std::string tree;
        std::optional<std::int64_t> pid;
    };
    const Case cases[] = {
        {"a native window",
         R"({"nodes":[{"nodes":[{"pid":4242,"focused":true,"shell":"xdg_shell"}]}]})", 4242},
        {"an Xwayland window, floating",
         R"({"nodes":[{"floating_nodes":[{"pid":77,"focused":true,"shell":"xwayland"}]}]})", 77},
        {"not the focused node's", R"({"nodes":[{"pid":5,"focused":false},{"focused":true}]})",
         std::nullopt},
        {"a workspace has the focus", R"({"nodes":[{"name":"2","focused":true,"nodes":[]}]})",
         std::nullopt},
        {"zero or below", R"({"nodes":[{"pid":0,"focused":true}]})", std::nullopt},
        {"negative", R"({"nodes":[{"pid":-1,"focused":true}]})", std::nullopt},
        {"a fraction", R"({"nodes":[{"pid":4.5,"focused":true}]})", std::nullopt},
        {"as text", R"({"nodes":[{"pid":"42","focused":true}]})", std::nullopt},
        {"not JSON", R"({"nodes":[{"pid":42,"focused":true})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(focusedNodeProcess(c.tree), c.pid);
    }
}

// Answers one connection as sway would: reads an i3-ipc header and replies with `reply` under
// `replyType`.
class FakeSwaySocket {
public:
    FakeSwaySocket(std::string reply, std::uint32_t replyType)
        : path_(std::filesystem::temp_directory_path() /
                ("lecternix-sway-" + std::to_string(::getpid()) + ".sock")) {
        std::filesystem::remove(path_);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 1), 0);
        server_ = std::thread([this, reply = std::move(reply), replyType] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::array<char, 14> header{};
            std::size_t got = 0;
            while (got < header.size()) {
                const ssize_t n = ::recv(client, header.data() + got, header.size() - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
            std::memcpy(&askedType_, header.data() + 10, sizeof askedType_);
            asked_ = std::string(header.data(), 6);
            const auto length = static_cast<std::uint32_t>(reply.size());
            std::string answer = "i3-ipc";
            answer.append(reinterpret_cast<const char*>(&length), sizeof length);
            answer.append(reinterpret_cast<const char*>(&replyType), sizeof replyType);
            answer += reply;
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    ~FakeSwaySocket() {
        ::shutdown(listener_, SHUT_RDWR);
        if (server_.joinable()) server_.join();
        ::close(listener_);
        std::filesystem::remove(path_);
    }
    FakeSwaySocket(const FakeSwaySocket&) = delete;
    FakeSwaySocket& operator=(const FakeSwaySocket&) = delete;

    const std::string& path() const { return path_; }
    // Once the one connection has been answered: the magic and the message type asked for.
    std::pair<std::string, std::uint32_t> asked() {
        if (server_.joinable()) server_.join();
        return {asked_, askedType_};
    }

private:
    std::string path_;
    int listener_ = -1;
    std::thread server_;
    std::string asked_;
    std::uint32_t askedType_ = 0;
};

TEST(SwayFocusedWindow, AsksForTheTreeAndNamesTheFocusedWindow) {
    {
        FakeSwaySocket sway(R"({"nodes":[{"name":"slides.pdf","focused":true}]})", 4);
        SwayFocusedWindow focus(sway.path());
        EXPECT_EQ(focus.focusedWindowTitle(), "slides.pdf");
        EXPECT_EQ(sway.asked(), (std::pair<std::string, std::uint32_t>{"i3-ipc", 4}));
    }
    {
        // A reply to another message is not taken for the tree.
        FakeSwaySocket sway(R"({"nodes":[{"name":"x","focused":true}]})", 1);
        SwayFocusedWindow focus(sway.path());
        EXPECT_EQ(focus.focusedWindowTitle(), std::nullopt);
    }
    EXPECT_EQ(SwayFocusedWindow("/nonexistent/sway.sock").focusedWindowTitle(), std::nullopt);
}

TEST(SwayFocusedProcess, AsksForTheTreeAndGivesTheFocusedWindowsProcess) {
    {
        FakeSwaySocket sway(R"({"nodes":[{"name":"deck.pdf","pid":31337,"focused":true}]})", 4);
        SwayFocusedProcess focus(sway.path());
        EXPECT_EQ(focus.focusedProcess(), 31337);
        EXPECT_EQ(sway.asked(), (std::pair<std::string, std::uint32_t>{"i3-ipc", 4}));
    }
    EXPECT_EQ(SwayFocusedProcess("/nonexistent/sway.sock").focusedProcess(), std::nullopt);
}

// Windows of the test's own on the test's Xvfb, made and focused through a connection of its
// own; the binding reads them through its connection.
class X11FocusTest : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "run under tests/support/with-xvfb.sh";
        root_ = DefaultRootWindow(display_);
        XDeleteProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"));
    }
    void TearDown() override {
        if (display_ == nullptr) return;
        XDeleteProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"));
        XCloseDisplay(display_);
    }

    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    Window makeWindow(Window parent) {
        const Window window = XCreateSimpleWindow(display_, parent, 0, 0, 50, 50, 0, 0, 0);
        XMapWindow(display_, window);
        XSync(display_, False);
        return window;
    }

    void setUtf8Name(Window window, const std::string& name) {
        XChangeProperty(display_, window, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(name.data()),
                        static_cast<int>(name.size()));
        XSync(display_, False);
    }

    void setActive(Window window) {
        const unsigned long id = window;
        XChangeProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&id), 1);
        XSync(display_, False);
    }

    void focus(Window window) {
        XSetInputFocus(display_, window, RevertToParent, CurrentTime);
        XSync(display_, False);
    }

    Display* display_ = nullptr;
    Window root_ = 0;
};

TEST_F(X11FocusTest, NamesTheActiveWindowElseTheInputFocusAndNeverFailsOnAWindowGone) {
    X11FocusedWindow binding;

    // No window manager: the input focus, named by WM_NAME in Latin-1.
    const Window plain = makeWindow(root_);
    XStoreName(display_, plain, "caf\xE9 probe");
    focus(plain);
    EXPECT_EQ(binding.focusedWindowTitle(), "caf\u00E9 probe");

    // A child has the focus: the name of its nearest named ancestor.
    const Window child = makeWindow(plain);
    focus(child);
    EXPECT_EQ(binding.focusedWindowTitle(), "caf\u00E9 probe");

    // A window manager's active window wins, with its UTF-8 _NET_WM_NAME over WM_NAME.
    const Window deck = makeWindow(root_);
    XStoreName(display_, deck, "old name");
    setUtf8Name(deck, "deck.odp \u2014 LibreOffice Impress");
    setActive(deck);
    EXPECT_EQ(binding.focusedWindowTitle(), "deck.odp \u2014 LibreOffice Impress");

    // The input focus elsewhere does not change that.
    focus(plain);
    EXPECT_EQ(binding.focusedWindowTitle(), "deck.odp \u2014 LibreOffice Impress");

    // Bytes as the window gives them, whatever they are; the answer escapes them.
    setUtf8Name(deck, std::string("a\x01\xFF", 3));
    EXPECT_EQ(binding.focusedWindowTitle(), std::string("a\x01\xFF", 3));

    // The active window is gone: no title, and the binding goes on working.
    XDestroyWindow(display_, deck);
    XSync(display_, False);
    EXPECT_EQ(binding.focusedWindowTitle(), std::nullopt);
    setActive(plain);
    EXPECT_EQ(binding.focusedWindowTitle(), "caf\u00E9 probe");

    // A window without any name, nor a named ancestor.
    const Window unnamed = makeWindow(root_);
    setActive(unnamed);
    EXPECT_EQ(binding.focusedWindowTitle(), std::nullopt);
}

// What a question found is kept until the server tells of a change; every change made before a
// question must show in its answer, whichever window it touched.
TEST_F(X11FocusTest, WhatAQuestionFoundIsKeptOnlyUntilAChangeTouchesIt) {
    X11FocusedWindow binding;
    const Window frame = makeWindow(root_);
    XStoreName(display_, frame, "frame");
    const Window deck = makeWindow(frame);
    XStoreName(display_, deck, "old name");
    setUtf8Name(deck, "deck");
    focus(deck);
    EXPECT_EQ(binding.focusedWindowTitle(), "deck");

    // Its names change while it keeps the focus.
    XDeleteProperty(display_, deck, atom("_NET_WM_NAME"));
    XSync(display_, False);
    EXPECT_EQ(binding.focusedWindowTitle(), "old name");

    // A _NET_WM_NAME set later wins over the WM_NAME the last title came from.
    setUtf8Name(deck, "renamed");
    EXPECT_EQ(binding.focusedWindowTitle(), "renamed");

    // Without names of its own the window is named by its parent, which can change too, and
    // then by another parent that it is moved under.
    XDeleteProperty(display_, deck, atom("_NET_WM_NAME"));
    XDeleteProperty(display_, deck, XA_WM_NAME);
    XSync(display_, False);
    EXPECT_EQ(binding.focusedWindowTitle(), "frame");
    XStoreName(display_, frame, "frame renamed");
    XSync(display_, False);
    EXPECT_EQ(binding.focusedWindowTitle(), "frame renamed");
    const Window shelf = makeWindow(root_);
    XStoreName(display_, shelf, "shelf");
    XReparentWindow(display_, deck, shelf, 0, 0);
    // Unmapped for the move, the window lost the focus to its old parent.
    focus(deck);
    EXPECT_EQ(binding.focusedWindowTitle(), "shelf");

    // A name of its own, given after its ancestor's was used, wins again.
    XStoreName(display_, deck, "own name");
    XSync(display_, False);
    EXPECT_EQ(binding.focusedWindowTitle(), "own name");

    // An active window set wins over the input focus until it is unset.
    const Window other = makeWindow(root_);
    setUtf8Name(other, "other");
    setActive(other);
    EXPECT_EQ(binding.focusedWindowTitle(), "other");
    EXPECT_EQ(binding.focusedWindowTitle(), "other");
    XDeleteProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"));
    XSync(display_, False);
    EXPECT_EQ(binding.focusedWindowTitle(), "own name");
}

// The focused window's process, from its _NET_WM_PID or its nearest ancestor's; what one
// question found is kept across questions, so every change before a question must show.
TEST_F(X11FocusTest, TheFocusedProcessFollowsEveryChangeOfTheFocusAndOfTheProcessNamed) {
    X11FocusedProcess binding;
    const auto setPid = [this](Window window, unsigned long pid) {
        XChangeProperty(display_, window, atom("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&pid), 1);
        XSync(display_, False);
    };
    const Window frame = makeWindow(root_);
    setPid(frame, 100);
    const Window deck = makeWindow(frame);
    focus(deck);
    EXPECT_EQ(binding.focusedProcess(), 100) << "the ancestor's process";
    EXPECT_EQ(binding.focusedProcess(), 100);

    setPid(deck, 200);
    EXPECT_EQ(binding.focusedProcess(), 200) << "a process named later, on the window itself";
    setPid(frame, 300);
    EXPECT_EQ(binding.focusedProcess(), 200);

    const Window other = makeWindow(root_);
    setPid(other, 400);
    focus(other);
    EXPECT_EQ(binding.focusedProcess(), 400) << "the input focus moved";

    // A window manager's active window wins over the input focus, as long as it is set.
    setActive(deck);
    EXPECT_EQ(binding.focusedProcess(), 200);
    XDeleteProperty(display_, deck, atom("_NET_WM_PID"));
    XSync(display_, False);
    EXPECT_EQ(binding.focusedProcess(), 300) << "its own process unset: the frame's again";
    XDeleteProperty(display_, root_, atom("_NET_ACTIVE_WINDOW"));
    XSync(display_, False);
    EXPECT_EQ(binding.focusedProcess(), 400);

    // Moved under another parent, and then gone.
    setActive(deck);
    EXPECT_EQ(binding.focusedProcess(), 300);
    XReparentWindow(display_, deck, other, 0, 0);
    XSync(display_, False);
    EXPECT_EQ(binding.focusedProcess(), 400);
    XDestroyWindow(display_, other);
    XSync(display_, False);
    EXPECT_EQ(binding.focusedProcess(), std::nullopt);
    setActive(frame);
    EXPECT_EQ(binding.focusedProcess(), 300);
}

TEST(X11FocusedWindow, NoDisplayGivesNoTitle) {
    X11FocusedWindow binding(":987");
    EXPECT_EQ(binding.focusedWindowTitle(), std::nullopt);
}

}  // namespace
}  // namespace lecternix
