/*
 * Runs the display decision over a table of sessions, with set lookups in place of real
 * connections, so no display server is needed. Each row gives the session's variables and the
 * displays that answer, then the expected platform and part of the message.
 */
#include "shell/desktop/display_check.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

// What the window does for each session: leave Qt's choice, point Qt at the one display that
// answers, or stop with the reason; a probe is asked only for a display that is named.
TEST(DisplayCheck, PointsQtAtTheDisplayThatAnswersOrSaysWhyNone) {
    struct Case {
        const char* what;
        // In order: the platform Qt was told to use, DISPLAY and WAYLAND_DISPLAY.
        DisplaySession session;
        std::set<std::string> answering;  // displays whose probe answers
        std::string platform;
        std::string problem;  // part of the message; "" for none
    };
    // An empty platform with no problem means Qt's own choice stands, as when both displays
    // answer. In the list row wayland-9 is dead but :0 answers, so "wayland;xcb" is left alone.
    const Case cases[] = {
        {"X11 session", {"", ":0", ""}, {":0"}, "xcb", ""},
        {"Wayland session", {"", "", "wayland-0"}, {"wayland-0"}, "wayland", ""},
        {"both answer: Qt chooses", {"", ":0", "wayland-0"}, {":0", "wayland-0"}, "", ""},
        {"stale DISPLAY beside a live compositor",
         {"", ":55", "wayland-0"},
         {"wayland-0"},
         "wayland",
         ""},
        {"stale WAYLAND_DISPLAY beside a live X server",
         {"", ":0", "wayland-9"},
         {":0"},
         "xcb",
         ""},
        {"nothing answers", {"", ":55", ""}, {}, "", "no X server answers at DISPLAY=:55"},
        {"nothing set", {"", "", ""}, {}, "", "DISPLAY and WAYLAND_DISPLAY are unset"},
        {"told xcb, X gone",
         {"xcb", ":55", "wayland-0"},
         {"wayland-0"},
         "",
         "QT_QPA_PLATFORM=xcb: no X server answers at DISPLAY=:55"},
        {"told a list, the second answers", {"wayland;xcb", ":0", "wayland-9"}, {":0"}, "", ""},
        {"told xcb with options", {"xcb:nograb", ":0", ""}, {":0"}, "", ""},
        {"told wayland without a compositor",
         {"wayland", ":0", ""},
         {":0"},
         "",
         "WAYLAND_DISPLAY is unset"},
        {"told offscreen: no display needed", {"offscreen", "", ""}, {}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One lambda serves as both probes, because X names such as ":0" and Wayland names such as
        // "wayland-0" do not collide in the set.
        const auto answers = [&](const std::string& display) {
            return c.answering.contains(display);
        };
        const DisplayDecision decision = decideDisplay(c.session, answers, answers);
        EXPECT_EQ(decision.platform, c.platform);
        if (c.problem.empty()) {
            // The streamed message is evaluated only on failure, so an empty optional is not
            // dereferenced.
            EXPECT_FALSE(decision.problem.has_value()) << *decision.problem;
        } else {
            // Must be fatal, since the next checks dereference the message.
            ASSERT_TRUE(decision.problem.has_value());
            EXPECT_NE(decision.problem->find(c.problem), std::string::npos) << *decision.problem;
            EXPECT_NE(decision.problem->find("use --headless"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace lecternix
