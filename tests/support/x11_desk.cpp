// The presenter's hands at the computer, for scripted tests: reads one command a line on stdin
// and answers each with one line on stdout, on $DISPLAY.
//   focus PID     gives the keyboard focus to a mapped top-level window whose _NET_WM_PID is
//                 PID (at most two levels below the root) and raises it: "focused 0xWINDOW",
//                 or "none" while the process has no such window
//   press KEYSYM  one press and release of the X keysym named KEYSYM (e.g. Right, Home) with
//                 XTest, synced with the server: "pressed KEYSYM", or "unknown KEYSYM"
// The work is X11Desktop's (x11_desktop.h), which ignores Xlib's errors for windows of other
// programs that vanish while they are looked through.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "support/x11_desktop.h"

int main() {
    lecternix::test_support::X11Desktop desktop;
    if (!desktop.open()) {
        std::fputs("x11_desk: cannot open $DISPLAY\n", stderr);
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        std::string argument;
        words >> command >> argument;
        if (command == "focus") {
            const std::optional<Window> window =
                desktop.windowOf(std::strtol(argument.c_str(), nullptr, 10));
            if (window) {
                desktop.focus(*window);
                std::printf("focused 0x%lx\n", *window);
            } else {
                std::puts("none");
            }
        } else if (command == "press") {
            if (desktop.press(XStringToKeysym(argument.c_str()))) {
                std::printf("pressed %s\n", argument.c_str());
            } else {
                std::printf("unknown %s\n", argument.c_str());
            }
        } else {
            std::printf("unknown %s\n", command.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
