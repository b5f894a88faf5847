#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lecternix {

// The keys the receiver ever presses: those of the two key profiles (see `KeyProfile`).
enum class Key { RightArrow, LeftArrow, LetterB, Escape, PageDown, PageUp };

// Whether this process may post synthetic key presses. Asked on the main thread and, for the
// LAN status route, on worker threads, so implementations must be safe to call from any thread.
class TrustQuery {
public:
    virtual ~TrustQuery() = default;

    // Silent: shows nothing to the user.
    virtual bool isTrusted() = 0;
};

enum class PressOutcome {
    Sent,            // key down and key up went out
    KeyUnavailable,  // the key has no code in the current keymap; nothing was sent
    CannotPress,     // the backend cannot post events at all (treated like a missing permission)
};

// Keyboard and permission service: one backend per platform (XTest, uinput, test double).
class KeyboardService : public TrustQuery {
public:
    // Main thread. The user asked for access: re-checks the backend so that access granted
    // meanwhile takes effect at once, and where the desktop grants access in a dialog of its own
    // (the RemoteDesktop portal), asks for it, which brings that dialog up with the focus.
    virtual void requestPermission() = 0;

    // Main thread. Re-checks the backend as `requestPermission` does but shows nothing: what a
    // refused command asks, in front of a running show. By default `requestPermission`, for the
    // backends whose request shows nothing.
    virtual void recheckPermission() { requestPermission(); }

    // Main thread. One key down then key up of `key`, with no modifier in effect.
    virtual PressOutcome pressKey(Key key) = 0;

    // Main thread. Presses `keys` in order, each as `pressKey` would, and returns one outcome
    // per key in the same order. A backend may share work among them (one round trip to the
    // display for all); by default each key is a `pressKey` of its own.
    virtual std::vector<PressOutcome> pressKeys(std::span<const Key> keys) {
        std::vector<PressOutcome> outcomes;
        outcomes.reserve(keys.size());
        for (const Key key : keys) outcomes.push_back(pressKey(key));
        return outcomes;
    }

    // Any thread. Whether this backend's presses need nothing of the main thread (a display
    // connection of its own, guarded inside), so that a key arriving on a worker is pressed there
    // through `pressKeysOnAnyThread` with no hand-over first.
    virtual bool pressesOnAnyThread() { return false; }

    // What a press on any thread tells: each key's outcome and, where the backend asked it
    // along with the keys, the title of the window that has the focus after them.
    struct PressesAndWindow {
        std::vector<PressOutcome> outcomes = {};  // one per key, in order
        bool windowAsked = false;                 // false: the desktop's own binding must be asked
        std::optional<std::string> window = {};   // none: no window has the focus, or no name
    };

    // Any thread. Presses `keys` as `pressKeys` does, on the calling thread, where
    // `pressesOnAnyThread` says so; elsewhere nothing is pressed and every outcome is
    // CannotPress. With `askWindow`, a backend whose display tells the focused window asks it
    // with the same round trip as the keys; the others leave `windowAsked` false.
    virtual PressesAndWindow pressKeysOnAnyThread(std::span<const Key> keys, bool askWindow) {
        (void)askWindow;
        return {.outcomes = std::vector<PressOutcome>(keys.size(), PressOutcome::CannotPress)};
    }

    // Main thread. Moves the pointer by `dx`, `dy` pixels from where it is (relative motion, as
    // a mouse moves it); no button is ever pressed. Sent once the motion went out; CannotPress
    // where the backend moves no pointer (the default) or cannot post now.
    virtual PressOutcome movePointer(int dx, int dy) {
        (void)dx;
        (void)dy;
        return PressOutcome::CannotPress;
    }
    // Any thread. Whether `movePointer` can move the pointer now.
    virtual bool canMovePointer() { return false; }
    // Any thread. Why presses come out CannotPress now, where the backend knows more than that
    // access is missing (its display went away); none: the usual refusal applies.
    virtual std::optional<std::string> cannotPressReason() const { return std::nullopt; }

    // A short, user-facing line on what this backend can reach, e.g. that it only reaches X11
    // applications under Wayland. Empty when there is nothing to say.
    virtual std::string limitation() const { return {}; }

    // Main thread. `handler` gets a line for the activity line whenever the backend changes on
    // its own (it fell back to another one, the desktop refused it); it runs on the main thread.
    // Backends that never change ignore it.
    virtual void setNoticeHandler(std::function<void(const std::string&)> handler) {
        (void)handler;
    }
};

}  // namespace lecternix
