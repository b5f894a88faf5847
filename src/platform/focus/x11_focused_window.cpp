/*
 * Keeps one X connection between questions and lets the title lookup attached to it do the asking.
 * The mutex is held for a whole question, so requests, replies and events of two callers never
 * mix.
 */
#include "platform/focus/x11_focused_window.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/focus/x11_window_titles.h"

namespace lecternix {

// Ties the title lookup to the connection it uses, so both are replaced together and nothing
// remembered outlives its connection.
struct X11FocusedWindow::Connection {
    Connection(xcb_connection_t* opened, X11WindowTitles found) : xcb(opened), titles(found) {}
    ~Connection() { xcb_disconnect(xcb); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool broken() const { return xcb_connection_has_error(xcb) != 0; }

    xcb_connection_t* xcb;
    X11WindowTitles titles;
};

X11FocusedWindow::X11FocusedWindow(std::string displayName)
    : displayName_(std::move(displayName)) {}

X11FocusedWindow::~X11FocusedWindow() = default;

void X11FocusedWindow::open() {
    // Dropped first, so a failed attempt leaves null for the caller to test.
    connection_.reset();
    int screenNumber = 0;
    xcb_connection_t* xcb =
        xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
    std::optional<X11WindowTitles> titles = X11WindowTitles::on(xcb, screenNumber);
    if (!titles) {
        // A failed xcb_connect still returns an object that must be released.
        xcb_disconnect(xcb);
        return;
    }
    connection_ = std::make_unique<Connection>(xcb, *titles);
}

std::optional<std::string> X11FocusedWindow::focusedWindowTitle() {
    const std::lock_guard lock(connectionMutex_);
    if (connection_ == nullptr || connection_->broken()) open();
    if (connection_ == nullptr) return std::nullopt;
    const X11WindowTitles::Question question = connection_->titles.ask();
    // `ask` only queues its requests; they have to go out before the replies are awaited.
    xcb_flush(connection_->xcb);
    Connection& connection = *connection_;
    std::optional<std::string> title = connection.titles.answer(question, [&connection] {
        // Takes only events already read from the socket, so it never waits.
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(connection.xcb)) {
            connection.titles.takeEvent(*event);
            std::free(event);  // NOLINT: allocated by XCB
        }
    });
    // The connection may have failed during the question, so its answer is discarded and the next
    // question reconnects.
    if (connection_->broken()) {
        connection_.reset();
        return std::nullopt;
    }
    return title;
}

}  // namespace lecternix
