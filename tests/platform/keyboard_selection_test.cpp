#include "platform/keyboard/keyboard_selection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/keyboard/keyboard_factory.h"

namespace lecternix {
namespace {

struct SelectionCase {
    const char* xdgSessionType;
    bool hasDisplay;
    bool hasWaylandDisplay;
    bool displayReachable;
    bool uinputWritable;
    const char* setting;
    std::optional<KeyboardBackend> expected;  // none: the setting is refused at start
    bool opensDisplay;                        // whether the choice had to try the display
};

constexpr auto XTest = KeyboardBackend::XTest;
constexpr auto UInput = KeyboardBackend::UInput;
constexpr auto VirtualKeyboard = KeyboardBackend::VirtualKeyboard;

// clang-format off
const SelectionCase kSelectionCases[] = {
    // X11 session: XTest while the display answers, uinput only when it does not.
    {"x11",     true,  false, true,  false, "auto",   XTest,  true},
    {"x11",     true,  false, true,  true,  "auto",   XTest,  true},
    {"x11",     true,  false, false, true,  "auto",   UInput, true},
    {"x11",     true,  false, false, false, "auto",   XTest,  true},
    // Wayland: uinput when writable, without touching the display (that could start Xwayland).
    {"wayland", true,  true,  true,  true,  "auto",   UInput, false},
    {"wayland", true,  true,  true,  false, "auto",   XTest,  true},
    {"wayland", false, true,  false, false, "auto",   UInput, true},
    // No usable XDG_SESSION_TYPE: the display variables decide (startx leaves it at "tty").
    {"",        true,  false, true,  true,  "auto",   XTest,  true},
    {"tty",     true,  false, true,  false, "auto",   XTest,  true},
    {"",        true,  true,  true,  true,  "auto",   UInput, false},
    {"tty",     false, false, false, true,  "auto",   UInput, false},
    {"tty",     false, false, false, false, "auto",   UInput, true},
    // An explicit setting is taken as it is.
    {"wayland", true,  true,  true,  true,  "xtest",  XTest,  false},
    {"x11",     true,  false, true,  false, "uinput", UInput, false},
    {"x11",     true,  false, false, false, "xtest",  XTest,  false},
    {"wayland", true,  true,  true,  true,  "virtual-keyboard", VirtualKeyboard, false},
    {"tty",     false, false, false, false, "virtual-keyboard", VirtualKeyboard, false},
    // Anything else is an error, case and spaces included.
    {"x11",     true,  false, true,  true,  "XTest",  std::nullopt, false},
    {"x11",     true,  false, true,  true,  "",       std::nullopt, false},
    {"x11",     true,  false, true,  true,  "wayland", std::nullopt, false},
    {"x11",     true,  false, true,  true,  " auto",  std::nullopt, false},
    {"wayland", true,  true,  true,  true,  "virtual_keyboard", std::nullopt, false},
};
// clang-format on

TEST(KeyboardSelection, ChoosesTheBackendFromTheSessionFactsAndTheSetting) {
    for (const SelectionCase& c : kSelectionCases) {
        SCOPED_TRACE(::testing::Message()
                     << "session \"" << c.xdgSessionType << "\" display " << c.hasDisplay
                     << " wayland " << c.hasWaylandDisplay << " reachable " << c.displayReachable
                     << " uinput " << c.uinputWritable << " setting \"" << c.setting << "\"");
        const std::optional<KeyboardSetting> setting = parseKeyboardSetting(c.setting);
        ASSERT_EQ(setting.has_value(), c.expected.has_value());
        if (!setting.has_value()) continue;
        int probes = 0;
        const KeyboardBackend chosen = chooseKeyboardBackend(
            *setting, sessionKindOf(c.xdgSessionType, c.hasDisplay, c.hasWaylandDisplay),
            c.uinputWritable, [&] {
                ++probes;
                return c.displayReachable;
            });
        EXPECT_EQ(chosen, *c.expected);
        EXPECT_EQ(probes, c.opensDisplay ? 1 : 0);
    }
}

TEST(KeyboardSelection, ErrorNamesTheSettingTheValueAndTheValuesItTakes) {
    for (const char* origin : {"--keyboard", "LECTERNIX_KEYBOARD"}) {
        const std::string error = keyboardSettingError(origin, "wayland");
        SCOPED_TRACE(error);
        EXPECT_EQ(error.rfind(origin, 0), 0u);
        for (const char* part : {"\"wayland\"", "auto", "xtest", "uinput", "virtual-keyboard"}) {
            EXPECT_NE(error.find(part), std::string::npos) << part;
        }
    }
}

TEST(KeyboardHelpPage, IsAnAbsolutePathToThePageOnGrantingAccess) {
    const std::filesystem::path path = keyboardHelpPagePath();
    EXPECT_TRUE(path.is_absolute()) << path;
    std::ifstream page(path);
    ASSERT_TRUE(page.is_open()) << path;
    const std::string text((std::istreambuf_iterator<char>(page)), {});
    for (const char* needed : {"/dev/uinput", "udev", "usermod", "X11 session", "Xwayland"}) {
        EXPECT_NE(text.find(needed), std::string::npos) << needed;
    }
}

}  // namespace
}  // namespace lecternix
