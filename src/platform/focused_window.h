#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lecternix {

// Where a key press lands: the window that has the keyboard focus, as far as the desktop tells
// it. One binding per desktop (X11, sway); sessions that do not tell have none.
// A question to the desktop already sent, whose answer is read later.
class PendingTitle {
public:
    virtual ~PendingTitle() = default;

    // The focused window's title, as `FocusedWindow::focusedWindowTitle` gives it. Once.
    virtual std::optional<std::string> answer() = 0;
};

class FocusedWindow {
public:
    virtual ~FocusedWindow() = default;

    // Any thread; a binding serialises its own questions. The focused window's title as the desktop
    // gives it: any bytes, not always UTF-8. None when the desktop cannot be asked now or no window
    // has the focus.
    virtual std::optional<std::string> focusedWindowTitle() = 0;

    // Any thread. Sends the question now and returns the way to its answer, so that waiting for
    // it can overlap other waits; the binding's next question waits until this one is answered
    // or dropped. By default the question is asked only when the answer is read.
    virtual std::unique_ptr<PendingTitle> askFocusedWindowTitle() {
        class AskedWhenRead final : public PendingTitle {
        public:
            explicit AskedWhenRead(FocusedWindow& window) : window_(window) {}
            std::optional<std::string> answer() override { return window_.focusedWindowTitle(); }

        private:
            FocusedWindow& window_;
        };
        return std::make_unique<AskedWhenRead>(*this);
    }
};

}  // namespace lecternix
