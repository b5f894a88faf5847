#pragma once

#include <functional>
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
    // Main thread. There is no system prompt on Linux: this re-checks the backend so that access
    // granted meanwhile takes effect at once.
    virtual void requestPermission() = 0;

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

    // Any thread. Presses `keys` as `pressKeys` does, on the calling thread, where
    // `pressesOnAnyThread` says so; elsewhere (a backend that presses on the main thread only)
    // nothing is pressed and every outcome is CannotPress. `whileConfirming`, when set, runs
    // once the presses have gone out and before their confirmation is awaited, so that a
    // question that must follow the keys shares that wait.
    virtual std::vector<PressOutcome> pressKeysOnAnyThread(
        std::span<const Key> keys, const std::function<void()>& whileConfirming) {
        (void)whileConfirming;
        return std::vector<PressOutcome>(keys.size(), PressOutcome::CannotPress);
    }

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
