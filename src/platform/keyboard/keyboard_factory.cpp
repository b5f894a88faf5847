#include "platform/keyboard/keyboard_factory.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#if LECTERNIX_HAVE_XTEST
#include "platform/xtest/xtest_keyboard.h"
#endif
#if LECTERNIX_HAVE_UINPUT
#include "platform/uinput/uinput_keyboard.h"
#endif
#if LECTERNIX_HAVE_VIRTUAL_KEYBOARD
#include "platform/wlr_virtual_keyboard/wlr_virtual_keyboard.h"
#endif

namespace lecternix {
namespace {

constexpr const char* kUInputPath = "/dev/uinput";
constexpr std::string_view kWaylandLimitation =
    "Under Wayland, key presses reach only X11 (Xwayland) applications.";

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

#if !LECTERNIX_HAVE_XTEST || !LECTERNIX_HAVE_UINPUT || !LECTERNIX_HAVE_VIRTUAL_KEYBOARD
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
#endif

std::unique_ptr<KeyboardService> makeXTestKeyboard(SessionKind session) {
#if LECTERNIX_HAVE_XTEST
    return std::make_unique<XTestKeyboard>(
        "", session == SessionKind::Wayland ? std::string(kWaylandLimitation) : std::string());
#else
    (void)session;
    return std::make_unique<MissingKeyboard>("This build has no XTest keyboard backend.");
#endif
}

std::unique_ptr<KeyboardService> makeUInputKeyboard() {
#if LECTERNIX_HAVE_UINPUT
    return std::make_unique<UInputKeyboard>(kUInputPath);
#else
    return std::make_unique<MissingKeyboard>("This build has no uinput keyboard backend.");
#endif
}

std::unique_ptr<KeyboardService> makeVirtualKeyboard() {
#if LECTERNIX_HAVE_VIRTUAL_KEYBOARD
    return std::make_unique<WlrVirtualKeyboard>();
#else
    return std::make_unique<MissingKeyboard>("This build has no wlroots virtual keyboard backend.");
#endif
}

}  // namespace

std::unique_ptr<KeyboardService> createKeyboardService(KeyboardSetting setting) {
    const SessionKind session =
        sessionKindOf(environment("XDG_SESSION_TYPE"), !environment("DISPLAY").empty(),
                      !environment("WAYLAND_DISPLAY").empty());
    const bool uinputWritable = access(kUInputPath, W_OK) == 0;
    std::unique_ptr<KeyboardService> probed;
    const auto displayReachable = [&] {
        probed = makeXTestKeyboard(session);
        return probed->isTrusted();
    };
    switch (chooseKeyboardBackend(setting, session, uinputWritable, displayReachable)) {
        case KeyboardBackend::XTest:
            return probed != nullptr ? std::move(probed) : makeXTestKeyboard(session);
        case KeyboardBackend::UInput:
            break;
        case KeyboardBackend::VirtualKeyboard:
            return makeVirtualKeyboard();
    }
    return makeUInputKeyboard();
}

std::string keyboardHelpPagePath() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path besideProgram =
            program.parent_path().parent_path() / LECTERNIX_DOC_RELATIVE_PATH;
        if (fs::is_regular_file(besideProgram, error)) return besideProgram.lexically_normal();
    }
    if (fs::is_regular_file(LECTERNIX_DOC_INSTALLED_PATH, error)) {
        return LECTERNIX_DOC_INSTALLED_PATH;
    }
    return LECTERNIX_DOC_SOURCE_PATH;
}

}  // namespace lecternix
