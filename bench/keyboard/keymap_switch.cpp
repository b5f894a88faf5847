// What the virtual keyboard's own keymap costs at the focused client. wlroots sends the focused
// client the keymap of whichever keyboard typed last, so a tap that follows a key of the user's
// keyboard makes the client switch to the receiver's keymap, and the user's next key switches it
// back. Times, at the focused Wayland probe, each kind of press in turn: a tap after a key of a
// German keyboard (switch), a tap after a tap (none), a German key after a tap (switch back to
// the full keymap), a German key after a German key (none); prints p50 and p99 of each and the
// switch-to-no-switch ratios. Each time runs from the request to the press line at the probe;
// a German key's time includes its round trip to the compositor, the same in both of its kinds.
//
// Usage: keymap_switch ROUNDS PROBE [ARGUMENT...], with WAYLAND_DISPLAY naming a wlroots
// compositor. PROBE is searched in PATH; the X11 probe on the compositor's Xwayland works too.
#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"
#include "support/child_process.h"
#include "support/layout_keyboard.h"

namespace {

using Clock = std::chrono::steady_clock;

using lecternix::test_support::ChildProcess;

// When the next line of `probe` that starts with `prefix` was read, or none after `wait`.
std::optional<Clock::time_point> waitFor(ChildProcess& probe, std::string_view prefix,
                                         std::chrono::milliseconds wait = std::chrono::seconds(1)) {
    if (!probe.waitForLine(prefix, wait)) return std::nullopt;
    return probe.lastReadAt();
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (argc < 3 || display == nullptr) {
        std::fprintf(stderr,
                     "usage: WAYLAND_DISPLAY=... keymap_switch ROUNDS PROBE [ARGUMENT...]\n");
        return 2;
    }
    const int rounds = std::clamp(std::atoi(argv[1]), 1, 10000);
    // The German keyboard first: a headless seat gives the probe a keyboard only once one exists.
    lecternix::test::LayoutKeyboard german(display, "de");
    if (!german.ready()) {
        std::fprintf(stderr, "keymap_switch: %s\n", german.reason().c_str());
        return 1;
    }
    lecternix::WlrVirtualKeyboard receiverKeyboard(display);
    if (!receiverKeyboard.isTrusted()) {
        std::fprintf(stderr, "keymap_switch: the compositor has no virtual keyboard\n");
        return 1;
    }
    std::optional<ChildProcess> started =
        ChildProcess::start(std::vector<std::string>(argv + 2, argv + argc));
    if (!started || !waitFor(*started, "ready", std::chrono::seconds(10))) {
        std::fprintf(stderr, "keymap_switch: the probe did not become ready\n");
        return 1;
    }
    ChildProcess& probe = *started;
    // An Xwayland window gets the keyboard focus a moment after its own "ready", and keys sent
    // before then are lost: type until one arrives, then let the rest come.
    bool focused = false;
    for (int attempt = 0; attempt < 50 && !focused; ++attempt) {
        german.type(KEY_Y);
        focused = waitFor(probe, "release z ", std::chrono::milliseconds(100)).has_value();
    }
    while (waitFor(probe, "", std::chrono::milliseconds(500))) {
    }
    if (!focused) {
        std::fprintf(stderr, "keymap_switch: the probe never received a key\n");
        return 1;
    }

    const char* const names[] = {"tap after a German key (switch)", "tap after a tap",
                                 "German key after a tap (switch)",
                                 "German key after a German key"};
    std::vector<double> micros[4];
    int faults = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int kind = 0; kind < 4; ++kind) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const bool tap = kind < 2;
            const Clock::time_point begin = Clock::now();
            std::optional<Clock::time_point> pressed;
            if (tap) {
                if (receiverKeyboard.pressKey(lecternix::Key::RightArrow) !=
                    lecternix::PressOutcome::Sent) {
                    return 1;
                }
                pressed = waitFor(probe, "press Right ");
                if (pressed && !waitFor(probe, "release Right ")) pressed.reset();
            } else {
                german.send(KEY_Y, true);
                pressed = waitFor(probe, "press z ");
                german.send(KEY_Y, false);
                if (pressed && !waitFor(probe, "release z ")) pressed.reset();
            }
            if (!pressed) {
                ++faults;
                continue;
            }
            micros[kind].push_back(
                std::chrono::duration<double, std::micro>(*pressed - begin).count());
        }
    }

    std::printf("keymap switch at the focused client: %d rounds, kinds alternating\n", rounds);
    for (int kind = 0; kind < 4; ++kind) {
        if (micros[kind].empty()) return 1;
        std::printf("  %-34s p50 %8.1f us  p99 %8.1f us\n", names[kind],
                    percentile(micros[kind], 0.5), percentile(micros[kind], 0.99));
    }
    for (int kind : {0, 2}) {
        std::printf("  ratio %s to no switch: p50 %.2f p99 %.2f\n",
                    kind == 0 ? "tap" : "German key",
                    percentile(micros[kind], 0.5) / percentile(micros[kind + 1], 0.5),
                    percentile(micros[kind], 0.99) / percentile(micros[kind + 1], 0.99));
    }
    if (faults > 0) std::fprintf(stderr, "keymap_switch: %d presses never arrived\n", faults);
    return faults > 0 ? 1 : 0;
}
