/*
 * Turns the user's setting text into a KeyboardSetting and, with the session facts, into one
 * backend. It reads no environment or device itself: the caller passes in plain facts and probes,
 * and chooseKeyboardBackend runs a probe only when the cheaper facts leave the answer open. One
 * name table serves parsing, the error text and the backend names.
 */
#include "platform/keyboard/keyboard_selection.h"

#include <array>
#include <utility>

namespace lecternix {
namespace {

// keyboardBackendName picks rows by fixed index, 1 to 4, so inserting or reordering rows means
// changing those indices too.
constexpr std::array<std::pair<std::string_view, KeyboardSetting>, 5> kSettingNames = {{
    {"auto", KeyboardSetting::Auto},
    {"xtest", KeyboardSetting::XTest},
    {"uinput", KeyboardSetting::UInput},
    {"virtual-keyboard", KeyboardSetting::VirtualKeyboard},
    {"portal", KeyboardSetting::Portal},
}};

// An unset probe counts as "no"; calling an empty std::function would throw.
bool ask(const std::function<bool()>& probe) { return probe && probe(); }

}  // namespace

std::optional<KeyboardSetting> parseKeyboardSetting(std::string_view text) {
    for (const auto& [name, setting] : kSettingNames) {
        if (text == name) return setting;
    }
    return std::nullopt;
}

std::string keyboardSettingError(std::string_view origin, std::string_view value) {
    std::string text(origin);
    text += ": unknown keyboard backend \"";
    text += value;
    text += "\"; use ";
    for (std::size_t i = 0; i < kSettingNames.size(); ++i) {
        // With five names, i = 1 to 3 put ", " and i = 4 puts " or ", giving "auto, xtest, uinput,
        // virtual-keyboard or portal".
        if (i > 0) text += i + 1 == kSettingNames.size() ? " or " : ", ";
        text += kSettingNames[i].first;
    }
    return text;
}

std::string_view keyboardBackendName(KeyboardBackend backend) {
    switch (backend) {
        case KeyboardBackend::XTest:
            return kSettingNames[1].first;
        case KeyboardBackend::UInput:
            return kSettingNames[2].first;
        case KeyboardBackend::VirtualKeyboard:
            return kSettingNames[3].first;
        case KeyboardBackend::Portal:
            break;
    }
    return kSettingNames[4].first;
}

SessionKind sessionKindOf(std::string_view xdgSessionType, bool hasDisplay,
                          bool hasWaylandDisplay) {
    if (xdgSessionType == "x11") return SessionKind::X11;
    if (xdgSessionType == "wayland") return SessionKind::Wayland;
    // Checked before DISPLAY, because a Wayland session with Xwayland usually sets both.
    if (hasWaylandDisplay) return SessionKind::Wayland;
    if (hasDisplay) return SessionKind::X11;
    return SessionKind::Other;
}

KeyboardBackend chooseKeyboardBackend(KeyboardSetting setting, const SessionFacts& facts) {
    switch (setting) {
        case KeyboardSetting::XTest:
            return KeyboardBackend::XTest;
        case KeyboardSetting::UInput:
            return KeyboardBackend::UInput;
        case KeyboardSetting::VirtualKeyboard:
            return KeyboardBackend::VirtualKeyboard;
        case KeyboardSetting::Portal:
            return KeyboardBackend::Portal;
        case KeyboardSetting::Auto:
            break;
    }
    if (facts.session == SessionKind::X11) {
        // The display is asked first, so XTest wins even when uinput is writable. If neither
        // works, XTest is still the answer.
        if (ask(facts.displayReachable) || !facts.uinputWritable) return KeyboardBackend::XTest;
        return KeyboardBackend::UInput;
    }
    if (facts.uinputWritable) return KeyboardBackend::UInput;
    if (facts.session == SessionKind::Wayland) {
        if (ask(facts.virtualKeyboardListed)) return KeyboardBackend::VirtualKeyboard;
        if (ask(facts.portalOffersKeyboard)) return KeyboardBackend::Portal;
    }
    // uinput is known not to be writable here, so UInput is returned only as the last resort.
    return ask(facts.displayReachable) ? KeyboardBackend::XTest : KeyboardBackend::UInput;
}

}  // namespace lecternix
