/*
 * Finds out whether a display can be reached before Qt loads a window system plugin.
 * prepareDisplayForQt reads three environment variables and passes them with the two real probes
 * to decideDisplay, which answers with nothing to do, a platform to force, or a problem to print.
 * Only prepareDisplayForQt changes the environment, and it has to run before the QApplication,
 * because Qt reads QT_QPA_PLATFORM while that is constructed.
 */
#include "shell/desktop/display_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lecternix {
namespace {

constexpr const char* kHeadlessHint = "; use --headless, e.g. over SSH";

// Unset and empty both become "", so the decision treats them alike.
std::string environmentText(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Splits a QT_QPA_PLATFORM list at the semicolons and drops empty entries: "wayland;xcb:a=b;"
// gives "wayland" and "xcb".
std::vector<std::string> platformList(const std::string& value) {
    std::vector<std::string> names;
    std::size_t start = 0;
    // After a trailing semicolon start equals the size; substr still accepts that and gives an
    // empty name, which is dropped.
    while (start <= value.size()) {
        const std::size_t end = value.find(';', start);
        std::string name = value.substr(start, end == std::string::npos ? end : end - start);
        // "xcb:option=value" carries plugin options after the name.
        name = name.substr(0, name.find(':'));
        if (!name.empty()) names.push_back(name);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

}  // namespace

DisplayDecision decideDisplay(const DisplaySession& session,
                              const std::function<bool(const std::string&)>& x11Answers,
                              const std::function<bool(const std::string&)>& waylandAnswers) {
    // The emptiness test must come first: the probes expect a name, and waylandDisplayAnswers
    // reads its first character.
    const auto xOk = [&] { return !session.x11Display.empty() && x11Answers(session.x11Display); };
    const auto waylandOk = [&] {
        return !session.waylandDisplay.empty() && waylandAnswers(session.waylandDisplay);
    };
    const std::string xProblem = "no X server answers at DISPLAY=" + session.x11Display +
                                 " (it ended, or this process may not use it)";
    const std::string waylandProblem =
        "no Wayland compositor answers at WAYLAND_DISPLAY=" + session.waylandDisplay;

    if (!session.qtPlatform.empty()) {
        // Qt was told which plugin to take: check only those that need a display.
        std::vector<std::string> problems;
        // One usable entry is enough, and Qt's setting then stays as it is. With "wayland;xcb" and
        // only an X server answering, the first entry adds a problem and the second returns
        // without one.
        for (const std::string& name : platformList(session.qtPlatform)) {
            if (name == "xcb") {
                if (xOk()) return {};
                problems.push_back(session.x11Display.empty() ? "DISPLAY is unset" : xProblem);
            } else if (name == "wayland" || name.rfind("wayland-", 0) == 0) {
                if (waylandOk()) return {};
                problems.push_back(session.waylandDisplay.empty() ? "WAYLAND_DISPLAY is unset"
                                                                  : waylandProblem);
            } else {
                return {};  // offscreen, vnc, eglfs, ...: Qt needs no display of ours
            }
        }
        std::string text = "lecternix-receiver: cannot open the window with QT_QPA_PLATFORM=" +
                           session.qtPlatform + ": ";
        for (std::size_t i = 0; i < problems.size(); ++i) text += (i ? "; " : "") + problems[i];
        return {{}, text + kHeadlessHint};
    }

    if (session.x11Display.empty() && session.waylandDisplay.empty()) {
        return {{},
                std::string("lecternix-receiver: no display to open the window on (DISPLAY and "
                            "WAYLAND_DISPLAY are unset)") +
                    kHeadlessHint};
    }
    const bool x = xOk();
    const bool wayland = waylandOk();
    // When both answer the choice is left to Qt; when one does, naming it keeps Qt from trying the
    // dead one.
    if (x && wayland) return {};
    if (x) return {"xcb", std::nullopt};
    if (wayland) return {"wayland", std::nullopt};
    std::string text = "lecternix-receiver: cannot open the window: ";
    // At least one variable is set here and nothing answered, so the text gets one reason, or two
    // joined by a semicolon.
    if (!session.x11Display.empty()) text += xProblem;
    if (!session.x11Display.empty() && !session.waylandDisplay.empty()) text += "; ";
    if (!session.waylandDisplay.empty()) text += waylandProblem;
    return {{}, text + kHeadlessHint};
}

bool x11DisplayAnswers(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns a connection object even when it fails, so the error state tells the
    // result, and the object must be released in both cases.
    const bool answered = connection != nullptr && xcb_connection_has_error(connection) == 0;
    if (connection != nullptr) xcb_disconnect(connection);
    return answered;
}

bool waylandDisplayAnswers(const std::string& display) {
    std::string path = display;
    // An absolute path is used as it stands; a plain name lies in the runtime directory, so
    // "wayland-0" under /run/user/1000 becomes "/run/user/1000/wayland-0". The name must not be
    // empty.
    if (path.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0') return false;
        path = std::string(runtime) + "/" + display;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equal length is refused too, because the copy below includes the terminating zero byte.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Connecting shows that a process listens; a socket file left by a dead compositor refuses. No
    // Wayland message is exchanged.
    const bool answered =
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

bool prepareDisplayForQt() {
    const DisplayDecision decision =
        decideDisplay({environmentText("QT_QPA_PLATFORM"), environmentText("DISPLAY"),
                       environmentText("WAYLAND_DISPLAY")},
                      x11DisplayAnswers, waylandDisplayAnswers);
    if (decision.problem) {
        std::fputs((*decision.problem + "\n").c_str(), stderr);
        return false;
    }
    // Overwriting is harmless to a user's choice: a platform is returned only when QT_QPA_PLATFORM
    // was empty. setenv is not thread-safe against getenv, so call this before other threads
    // start.
    if (!decision.platform.empty()) setenv("QT_QPA_PLATFORM", decision.platform.c_str(), 1);
    return true;
}

}  // namespace lecternix
