#pragma once

#include <functional>
#include <optional>
#include <string>

namespace lecternix {

// Where Qt's window system plugin would go: the session's display variables and Qt's own choice.
struct DisplaySession {
    std::string qtPlatform;      // QT_QPA_PLATFORM, "" when unset
    std::string x11Display;      // DISPLAY, "" when unset
    std::string waylandDisplay;  // WAYLAND_DISPLAY, "" when unset
};

// What to do about the display before Qt's plugin is loaded, which aborts the process when it
// cannot connect. `platform`: a value for QT_QPA_PLATFORM that names only the display that
// answers, "" to leave Qt's choice alone. `problem`: why no window can open, for the user.
struct DisplayDecision {
    std::string platform;
    std::optional<std::string> problem;
};

// Decides from `session` and the two probes, each asked only when its variable is set (or Qt is
// told to use it): an X server answers at `x11Display`, a Wayland compositor at `waylandDisplay`.
// Pure apart from the probes.
DisplayDecision decideDisplay(const DisplaySession& session,
                              const std::function<bool(const std::string&)>& x11Answers,
                              const std::function<bool(const std::string&)>& waylandAnswers);

// The probes for `decideDisplay`: an X connection (with its authorisation) through libxcb, and a
// connection to the compositor's socket. Each closes what it opened.
bool x11DisplayAnswers(const std::string& display);
bool waylandDisplayAnswers(const std::string& display);

// Before the QApplication: decides from this process's environment with the real probes, sets
// QT_QPA_PLATFORM when only one display answers, and returns false after printing the problem
// on stderr when none does.
bool prepareDisplayForQt();

}  // namespace lecternix
