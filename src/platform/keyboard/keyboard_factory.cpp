#include "platform/keyboard/keyboard_factory.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/keyboard/keyboard_modules.h"
#include "platform/module/module_loader.h"

namespace lecternix {
namespace {

constexpr const char* kUInputPath = "/dev/uinput";
constexpr std::string_view kWaylandLimitation =
    "Under Wayland, key presses reach only X11 (Xwayland) applications, and the phone cannot "
    "move the pointer.";
// The first question to the portal may start its service.
constexpr std::chrono::milliseconds kPortalProbeTimeout{3000};

// An unset variable reads as "", since a string_view must not be built from a null pointer;
// callers therefore treat unset and empty alike. The view points into the process environment, so
// use it before anything changes that variable.
std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Stands in for a backend this build leaves out, so the receiver still starts and says why no
// key can be pressed.
class MissingKeyboard final : public KeyboardService {
public:
    explicit MissingKeyboard(std::string limitation) : limitation_(std::move(limitation)) {}
    bool isTrusted() override { return false; }
    void requestPermission() override {}
    PressOutcome pressKey(Key) override { return PressOutcome::CannotPress; }
    std::string limitation() const override { return limitation_; }

private:
    std::string limitation_;
};

// Forwards to one backend and can move on to another while the receiver runs. Every backend it
// ever used stays alive until it goes, so a trust query on a worker thread never meets a freed
// one, and a backend may ask for the switch from inside its own code.
class SwitchableKeyboard final : public KeyboardService {
public:
    // Main thread. From now on `next` presses the keys; `notice` goes to the notice handler.
    void switchTo(std::unique_ptr<KeyboardService> next, const std::string& notice) {
        // The pointer is atomic because worker threads read it through the forwarding calls. The
        // previous backend stays in backends_, so a call that already loaded the old pointer can
        // finish on it.
        current_.store(next.get());
        backends_.push_back(std::move(next));
        tell(notice);
    }

    // Main thread. Passes `notice`, unless empty, to the notice handler.
    void tell(const std::string& notice) {
        // A notice that arrives before setNoticeHandler has been called is dropped, not queued.
        if (noticeHandler_ && !notice.empty()) noticeHandler_(notice);
    }

    bool isTrusted() override { return current_.load()->isTrusted(); }
    void requestPermission() override { current_.load()->requestPermission(); }
    void recheckPermission() override { current_.load()->recheckPermission(); }
    PressOutcome pressKey(Key key) override { return current_.load()->pressKey(key); }
    std::vector<PressOutcome> pressKeys(std::span<const Key> keys) override {
        return current_.load()->pressKeys(keys);
    }
    bool pressesOnAnyThread() override { return current_.load()->pressesOnAnyThread(); }
    PressesAndWindow pressKeysOnAnyThread(std::span<const Key> keys, bool askWindow) override {
        return current_.load()->pressKeysOnAnyThread(keys, askWindow);
    }
    PressOutcome movePointer(int dx, int dy) override {
        return current_.load()->movePointer(dx, dy);
    }
    bool canMovePointer() override { return current_.load()->canMovePointer(); }
    std::optional<std::string> cannotPressReason() const override {
        return current_.load()->cannotPressReason();
    }
    std::string limitation() const override { return current_.load()->limitation(); }
    void setNoticeHandler(std::function<void(const std::string&)> handler) override {
        noticeHandler_ = std::move(handler);
    }

private:
    // Only grows, and only in switchTo on the main thread. The backends live on the heap, so
    // growth of the vector does not move the objects current_ points to.
    std::vector<std::unique_ptr<KeyboardService>> backends_;
    std::atomic<KeyboardService*> current_{nullptr};
    std::function<void(const std::string&)> noticeHandler_;
};

// The function `name`, of type `Function`, of the backend module `file` in `modules`, or null
// with `*error` saying why.
template <typename Function>
Function* backendFunction(const std::filesystem::path& modules, const char* file, const char* name,
                          std::string* error) {
    const ModuleSymbol found = loadModuleSymbol(modules, file, name);
    if (found.address == nullptr) *error = found.error;
    return moduleFunction<Function>(found);
}

std::unique_ptr<KeyboardService> unloadable(std::string_view backend, const std::string& error) {
    return std::make_unique<MissingKeyboard>("The " + std::string(backend) +
                                             " keyboard backend could not be loaded: " + error);
}

std::unique_ptr<KeyboardService> makeXTestKeyboard(const std::filesystem::path& modules,
                                                   SessionKind session,
                                                   std::optional<MainLoop> loop) {
#if LECTERNIX_HAVE_XTEST
    std::string error;
    auto* make = backendFunction<decltype(lecternixMakeXTestKeyboard)>(
        modules, kXTestKeyboardModule, "lecternixMakeXTestKeyboard", &error);
    if (make == nullptr) return unloadable("XTest", error);
    // On Xwayland the display is not the desktop's: its input focus is not the compositor's, and
    // its pointer is not the one the compositor shows, over X11 windows too.
    const bool wayland = session == SessionKind::Wayland;
    return std::unique_ptr<KeyboardService>(
        make(wayland ? std::string(kWaylandLimitation) : std::string(), !wayland, loop, !wayland));
#else
    (void)modules;
    (void)session;
    (void)loop;
    return std::make_unique<MissingKeyboard>("This build has no XTest keyboard backend.");
#endif
}

std::unique_ptr<KeyboardService> makeUInputKeyboard(const std::filesystem::path& modules) {
#if LECTERNIX_HAVE_UINPUT
    std::string error;
    auto* make = backendFunction<decltype(lecternixMakeUInputKeyboard)>(
        modules, kUInputKeyboardModule, "lecternixMakeUInputKeyboard", &error);
    if (make == nullptr) return unloadable("uinput", error);
    return std::unique_ptr<KeyboardService>(make(kUInputPath));
#else
    (void)modules;
    return std::make_unique<MissingKeyboard>("This build has no uinput keyboard backend.");
#endif
}

std::unique_ptr<KeyboardService> makeVirtualKeyboard(const std::filesystem::path& modules,
                                                     std::optional<MainLoop> loop) {
#if LECTERNIX_HAVE_VIRTUAL_KEYBOARD
    std::string error;
    auto* make = backendFunction<decltype(lecternixMakeVirtualKeyboard)>(
        modules, kVirtualKeyboardModule, "lecternixMakeVirtualKeyboard", &error);
    if (make == nullptr) return unloadable("wlroots virtual", error);
    return std::unique_ptr<KeyboardService>(make(loop));
#else
    (void)modules;
    (void)loop;
    return std::make_unique<MissingKeyboard>("This build has no wlroots virtual keyboard backend.");
#endif
}

bool virtualKeyboardListed(const std::filesystem::path& modules) {
#if LECTERNIX_HAVE_VIRTUAL_KEYBOARD
    std::string error;
    auto* listed = backendFunction<decltype(lecternixCompositorListsVirtualKeyboard)>(
        modules, kVirtualKeyboardModule, "lecternixCompositorListsVirtualKeyboard", &error);
    return listed != nullptr && listed();
#else
    (void)modules;
    return false;
#endif
}

// Where the portal's restore token lives: $XDG_STATE_HOME/lecternix-receiver, by default
// ~/.local/state/lecternix-receiver; "" when neither variable is set.
std::string portalRestoreTokenPath() {
    const std::string_view stateHome = environment("XDG_STATE_HOME");
    const std::string_view home = environment("HOME");
    std::filesystem::path base;
    // A relative XDG_STATE_HOME is ignored as if unset: with "state" and HOME=/home/u the base is
    // /home/u/.local/state. Without a usable HOME as well, the result is "".
    if (!stateHome.empty() && stateHome.front() == '/') {
        base = stateHome;
    } else if (!home.empty()) {
        base = std::filesystem::path(home) / ".local/state";
    } else {
        return {};
    }
    return base / "lecternix-receiver" / "portal-restore-token";
}

bool portalOffersKeyboard(const std::filesystem::path& modules) {
#if LECTERNIX_HAVE_PORTAL
    std::string error;
    auto* offers = backendFunction<decltype(lecternixPortalOffersKeyboard)>(
        modules, kPortalKeyboardModule, "lecternixPortalOffersKeyboard", &error);
    return offers != nullptr && offers(kPortalProbeTimeout);
#else
    (void)modules;
    return false;
#endif
}

// The backend `setting` picks among the session's facts; Auto skips the portal with
// `portalExcluded`. A probe made on the way (the XTest display) is kept and used.
struct Choice {
    KeyboardBackend backend;
    SessionKind session;
    // Null when the choice never asked for the display, as with an explicit setting.
    std::unique_ptr<KeyboardService> probedXTest;
};

Choice choose(const std::filesystem::path& modules, KeyboardSetting setting, bool portalExcluded,
              std::optional<MainLoop> loop) {
    Choice choice{KeyboardBackend::XTest,
                  sessionKindOf(environment("XDG_SESSION_TYPE"), !environment("DISPLAY").empty(),
                                !environment("WAYLAND_DISPLAY").empty()),
                  nullptr};
    const SessionFacts facts{
        .session = choice.session,
        .uinputWritable = access(kUInputPath, W_OK) == 0,
        .displayReachable =
            [&choice, &modules, loop] {
                choice.probedXTest = makeXTestKeyboard(modules, choice.session, loop);
                return choice.probedXTest->isTrusted();
            },
        .virtualKeyboardListed = [&modules] { return virtualKeyboardListed(modules); },
        .portalOffersKeyboard =
            [&modules, portalExcluded] { return !portalExcluded && portalOffersKeyboard(modules); },
    };
    choice.backend = chooseKeyboardBackend(setting, facts);
    return choice;
}

std::unique_ptr<KeyboardService> makeChosen(const std::filesystem::path& modules, Choice& choice,
                                            std::optional<MainLoop> loop) {
    switch (choice.backend) {
        case KeyboardBackend::XTest:
            if (choice.probedXTest != nullptr) return std::move(choice.probedXTest);
            return makeXTestKeyboard(modules, choice.session, loop);
        case KeyboardBackend::UInput:
            return makeUInputKeyboard(modules);
        case KeyboardBackend::VirtualKeyboard:
            return makeVirtualKeyboard(modules, loop);
        case KeyboardBackend::Portal:
            break;
    }
    return std::make_unique<MissingKeyboard>("This build has no RemoteDesktop portal backend.");
}

#if LECTERNIX_HAVE_PORTAL
constexpr std::string_view kPortalLostNotice =
    "The desktop's remote desktop portal went away; asking it again for keyboard control.";
constexpr std::string_view kPortalRefusedNotice =
    "The desktop did not allow remote keyboard control; the next tap asks again.";

// The portal backend behind a switch. With `fallBack` an error of the portal (not the user's
// refusal) moves the keys on to the backend Auto picks without the portal.
std::unique_ptr<KeyboardService> makePortalKeyboard(const std::filesystem::path& modules,
                                                    bool fallBack, std::optional<MainLoop> loop) {
    std::string error;
    auto* make = backendFunction<decltype(lecternixMakePortalKeyboard)>(
        modules, kPortalKeyboardModule, "lecternixMakePortalKeyboard", &error);
    if (make == nullptr) return unloadable("RemoteDesktop portal", error);
    auto keyboard = std::make_unique<SwitchableKeyboard>();
    SwitchableKeyboard* raw = keyboard.get();
    std::unique_ptr<KeyboardService> portal(make(
        portalRestoreTokenPath(),
        [modules, raw, fallBack, loop](PortalFailure failure, const std::string& reason) {
            if (failure == PortalFailure::Refused) {
                raw->tell(std::string(kPortalRefusedNotice));
                return;
            }
            if (failure == PortalFailure::Lost) {
                raw->tell(std::string(kPortalLostNotice));
                return;
            }
            if (!fallBack) {
                raw->tell("Remote desktop portal failed: " + reason + ".");
                return;
            }
            Choice choice = choose(modules, KeyboardSetting::Auto, /*portalExcluded=*/true, loop);
            std::string notice = "Remote desktop portal failed: " + reason + "; keys go through " +
                                 std::string(keyboardBackendName(choice.backend)) + " now.";
            std::unique_ptr<KeyboardService> next = makeChosen(modules, choice, loop);
            if (const std::string limitation = next->limitation(); !limitation.empty()) {
                notice += " " + limitation;
            }
            raw->switchTo(std::move(next), notice);
        }));
    // The portal's own lines (why the desktop asks again) go to the activity line too.
    portal->setNoticeHandler([raw](const std::string& notice) { raw->tell(notice); });
    raw->switchTo(std::move(portal), {});
    return keyboard;
}
#endif

}  // namespace

std::unique_ptr<KeyboardService> createKeyboardService(KeyboardSetting setting,
                                                       const std::filesystem::path& modules,
                                                       std::optional<MainLoop> loop) {
    Choice choice = choose(modules, setting, /*portalExcluded=*/false, loop);
#if LECTERNIX_HAVE_PORTAL
    if (choice.backend == KeyboardBackend::Portal) {
        return makePortalKeyboard(modules, setting == KeyboardSetting::Auto, loop);
    }
#endif
    return makeChosen(modules, choice, loop);
}

std::string keyboardHelpPagePath() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        // Goes two levels up from the executable: /opt/x/bin/program gives /opt/x, to which the
        // relative documentation path is added.
        const fs::path besideProgram =
            program.parent_path().parent_path() / LECTERNIX_DOC_RELATIVE_PATH;
        // The error_code overloads make a missing or unreadable path count as "not there" instead
        // of throwing, so the search moves on to the next place.
        if (fs::is_regular_file(besideProgram, error)) return besideProgram.lexically_normal();
    }
    if (fs::is_regular_file(LECTERNIX_DOC_INSTALLED_PATH, error)) {
        return LECTERNIX_DOC_INSTALLED_PATH;
    }
    // The last resort is returned without checking that it exists.
    return LECTERNIX_DOC_SOURCE_PATH;
}

}  // namespace lecternix
