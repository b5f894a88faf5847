// Median cost of one key press (down and up, delivered) and of one pointer motion for each
// keyboard backend.
//
// XTest: the backend's pressKey beside a bare XTest down/up/XSync on a connection of its own,
// interleaved press by press so both see the same server load, once plainly and once while Shift
// is held through XTest; then a bare press ended by XSync against one ended by XFlush; then the
// backend's movePointer beside a bare xcb_test_fake_input relative motion on an XCB connection of
// its own, ended by a round trip as the backend's is, and ended by a flush alone. Run it under
// Xvfb: on a live session it presses Right Arrow into the focused window and moves the pointer
// by a pixel to and fro. uinput: the backend's pressKey and movePointer while this program holds
// a grab on the virtual keyboard and pointer, so nothing reaches the session; skipped where
// /dev/uinput is not writable.
//
// Usage: bench_keyboard_press [presses]   (default 2000)
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if LECTERNIX_HAVE_XTEST
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "platform/xtest/xtest_keyboard.h"
#endif
#if LECTERNIX_HAVE_UINPUT
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include "platform/uinput/uinput_keyboard.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double microseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::micro>(duration).count();
}

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const size_t mid = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
}

double timeOnce(const std::function<void()>& press) {
    const auto start = Clock::now();
    press();
    return microseconds(Clock::now() - start);
}

#if LECTERNIX_HAVE_XTEST
void benchXTest(int presses) {
    lecternix::XTestKeyboard keyboard;
    Display* bare = XOpenDisplay(nullptr);
    if (!keyboard.isTrusted() || bare == nullptr) {
        std::printf("xtest: skipped (no X display with XTEST; run under with-xvfb.sh)\n");
        if (bare != nullptr) XCloseDisplay(bare);
        return;
    }
    const KeyCode right = XKeysymToKeycode(bare, XK_Right);
    const KeyCode shift = XKeysymToKeycode(bare, XK_Shift_L);
    // Medians of pressKey and of the bare press, taken in turns.
    const auto measure = [&] {
        std::vector<double> backend;
        std::vector<double> raw;
        for (int i = 0; i < presses; ++i) {
            backend.push_back(timeOnce([&] { keyboard.pressKey(lecternix::Key::RightArrow); }));
            raw.push_back(timeOnce([&] {
                XTestFakeKeyEvent(bare, right, True, CurrentTime);
                XTestFakeKeyEvent(bare, right, False, CurrentTime);
                XSync(bare, False);
            }));
        }
        return std::pair{median(backend), median(raw)};
    };
    const auto [plainBackend, plainRaw] = measure();
    XTestFakeKeyEvent(bare, shift, True, CurrentTime);
    XSync(bare, False);
    const auto [shiftedBackend, shiftedRaw] = measure();
    XTestFakeKeyEvent(bare, shift, False, CurrentTime);
    XSync(bare, False);
    XCloseDisplay(bare);

    std::printf("xtest, %d presses each, medians:\n", presses);
    std::printf(
        "  no modifier: pressKey %7.1f us, bare XTest down/up + XSync %7.1f us, ratio %.2f\n",
        plainBackend, plainRaw, plainBackend / plainRaw);
    std::printf(
        "  Shift held:  pressKey %7.1f us, bare XTest down/up + XSync %7.1f us, ratio %.2f\n",
        shiftedBackend, shiftedRaw, shiftedBackend / shiftedRaw);
}

// How a press ends: XSync (waits for the server's reply, so the server has taken the events and
// any error they caused has come back) against XFlush (only writes the requests). For each, the
// time the call holds the caller and the time until the release reaches a focused window of an
// observer connection, in turns; then whether an error of the press is seen when the call
// returns.
int errorsSeen = 0;
int countError(Display*, XErrorEvent*) {
    ++errorsSeen;
    return 0;
}

void benchSyncAgainstFlush(int presses) {
    // The observer connection is read on a thread of its own.
    XInitThreads();
    Display* sender = XOpenDisplay(nullptr);
    Display* observer = XOpenDisplay(nullptr);
    if (sender == nullptr || observer == nullptr) {
        if (sender != nullptr) XCloseDisplay(sender);
        if (observer != nullptr) XCloseDisplay(observer);
        return;
    }
    const Window window =
        XCreateSimpleWindow(observer, DefaultRootWindow(observer), 0, 0, 50, 50, 0, 0, 0);
    XSelectInput(observer, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
    XMapRaised(observer, window);
    XEvent event;
    do {
        XNextEvent(observer, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(observer, window, RevertToParent, CurrentTime);
    XSync(observer, False);

    const KeyCode right = XKeysymToKeycode(sender, XK_Right);
    // The observer thread stamps each release the moment it reads it, so a sender that is still
    // waiting in XSync does not delay the stamp.
    std::atomic<long> releases{0};
    std::atomic<Clock::rep> releasedAt{0};
    std::atomic<bool> observing{true};
    std::thread watcher([&] {
        XEvent seen;
        while (observing.load()) {
            XNextEvent(observer, &seen);
            if (seen.type != KeyRelease) continue;
            releasedAt.store(Clock::now().time_since_epoch().count());
            releases.fetch_add(1);
        }
    });
    const auto awaitRelease = [&](long count) {
        while (releases.load() < count) std::this_thread::yield();
        return Clock::time_point(Clock::duration(releasedAt.load()));
    };
    struct Ending {
        const char* name;
        int (*end)(Display*);
        std::vector<double> call;
        std::vector<double> arrival;
    };
    std::array<Ending, 2> endings = {{
        {"XSync ", [](Display* display) { return XSync(display, False); }, {}, {}},
        {"XFlush", XFlush, {}, {}},
    }};
    long sent = 0;
    for (int i = 0; i < presses; ++i) {
        for (Ending& ending : endings) {
            const auto start = Clock::now();
            XTestFakeKeyEvent(sender, right, True, CurrentTime);
            XTestFakeKeyEvent(sender, right, False, CurrentTime);
            ending.end(sender);
            ending.call.push_back(microseconds(Clock::now() - start));
            ending.arrival.push_back(microseconds(awaitRelease(++sent) - start));
        }
    }
    // One last release ends the watcher's wait.
    observing.store(false);
    XTestFakeKeyEvent(sender, right, True, CurrentTime);
    XTestFakeKeyEvent(sender, right, False, CurrentTime);
    XSync(sender, False);
    watcher.join();
    std::printf(
        "press ending, %d presses each, medians (call: caller held; arrival: release at a "
        "focused window):\n",
        presses);
    for (const Ending& ending : endings) {
        std::printf("  %s: call %7.1f us, arrival %7.1f us\n", ending.name, median(ending.call),
                    median(ending.arrival));
    }

    const XErrorHandler previous = XSetErrorHandler(countError);
    constexpr int kRefused = 200;
    for (Ending& ending : endings) {
        int seenAtReturn = 0;
        for (int i = 0; i < kRefused; ++i) {
            errorsSeen = 0;
            XTestFakeKeyEvent(sender, 3, True, CurrentTime);  // keycode 3 does not exist
            ending.end(sender);
            seenAtReturn += errorsSeen;
            XSync(sender, False);
        }
        std::printf("  %s: refused presses whose error was seen when the call returned: %d of %d\n",
                    ending.name, seenAtReturn, kRefused);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(observer);
    XCloseDisplay(sender);
}
// The backend's motion beside a bare one, in turns; each moves a pixel right then left, so the
// pointer stays where it was.
void benchXTestMotion(int motions) {
    lecternix::XTestKeyboard keyboard;
    int screen = 0;
    xcb_connection_t* bare = xcb_connect(nullptr, &screen);
    if (!keyboard.canMovePointer() || xcb_connection_has_error(bare) != 0) {
        std::printf("xtest motion: skipped (no X display with XTEST)\n");
        xcb_disconnect(bare);
        return;
    }
    const auto bareMotion = [bare](int dx) {
        xcb_test_fake_input(bare, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE,
                            static_cast<std::int16_t>(dx), 0, 0);
    };
    const auto roundTrip = [bare] {
        std::free(xcb_get_input_focus_reply(bare, xcb_get_input_focus(bare), nullptr));
    };
    std::vector<double> backend;
    std::vector<double> synced;
    std::vector<double> flushed;
    for (int i = 0; i < motions; ++i) {
        const int dx = i % 2 == 0 ? 1 : -1;
        backend.push_back(timeOnce([&] { keyboard.movePointer(dx, 0); }));
        synced.push_back(timeOnce([&] {
            bareMotion(dx);
            roundTrip();
        }));
        flushed.push_back(timeOnce([&] {
            bareMotion(-dx);
            xcb_flush(bare);
        }));
        // The flushed motion's reply-less request is taken before the next turn.
        roundTrip();
    }
    xcb_disconnect(bare);
    const double ours = median(backend);
    const double withSync = median(synced);
    const double withFlush = median(flushed);
    std::printf("xtest motion, %d motions each, medians:\n", motions);
    std::printf(
        "  movePointer %7.1f us, bare xcb_test_fake_input + round trip %7.1f us (ratio %.2f), "
        "+ flush only %7.1f us (ratio %.2f)\n",
        ours, withSync, ours / withSync, withFlush, ours / withFlush);
}
#endif

#if LECTERNIX_HAVE_UINPUT
// `node` opened and grabbed, so that what the benchmark writes never reaches the session; none
// when it cannot be.
libevdev* grabbed(const std::string& node, int* fd) {
    *fd = -1;
    for (int attempt = 0; attempt < 250 && *fd < 0; ++attempt) {
        *fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (*fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    libevdev* reader = nullptr;
    if (*fd < 0 || libevdev_new_from_fd(*fd, &reader) != 0 ||
        libevdev_grab(reader, LIBEVDEV_GRAB) != 0) {
        if (reader != nullptr) libevdev_free(reader);
        if (*fd >= 0) close(*fd);
        *fd = -1;
        return nullptr;
    }
    return reader;
}

void drain(libevdev* reader) {
    input_event event{};
    while (libevdev_next_event(reader, LIBEVDEV_READ_FLAG_NORMAL, &event) >= 0) {
    }
}

void benchUInput(int presses) {
    lecternix::UInputKeyboard keyboard("/dev/uinput");
    if (!keyboard.isTrusted()) {
        std::printf("uinput: skipped (/dev/uinput not writable here)\n");
        return;
    }
    int fd = -1;
    libevdev* reader = grabbed(keyboard.deviceNode(), &fd);
    int pointerFd = -1;
    libevdev* pointer = grabbed(keyboard.pointerNode(), &pointerFd);
    if (reader == nullptr || pointer == nullptr) {
        std::printf(
            "uinput: skipped (%s or %s cannot be opened and grabbed, so events would reach "
            "the session)\n",
            keyboard.deviceNode().c_str(), keyboard.pointerNode().c_str());
        for (auto [device, descriptor] : {std::pair{reader, fd}, std::pair{pointer, pointerFd}}) {
            if (device != nullptr) libevdev_free(device);
            if (descriptor >= 0) close(descriptor);
        }
        return;
    }
    std::vector<double> samples;
    std::vector<double> motions;
    for (int i = 0; i < presses; ++i) {
        samples.push_back(timeOnce([&] { keyboard.pressKey(lecternix::Key::RightArrow); }));
        drain(reader);
        motions.push_back(timeOnce([&] { keyboard.movePointer(i % 2 == 0 ? 1 : -1, 1); }));
        drain(pointer);
    }
    libevdev_free(pointer);
    close(pointerFd);
    libevdev_free(reader);
    close(fd);
    std::printf("uinput pressKey:                median %8.1f us over %d presses\n",
                median(samples), presses);
    std::printf("uinput movePointer:             median %8.1f us over %d motions\n",
                median(motions), presses);
}
#endif

}  // namespace

int main(int argc, char** argv) {
    const int presses = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
#if LECTERNIX_HAVE_XTEST
    benchXTest(presses);
    benchSyncAgainstFlush(presses);
    benchXTestMotion(presses);
#endif
#if LECTERNIX_HAVE_UINPUT
    benchUInput(presses);
#endif
    return 0;
}
