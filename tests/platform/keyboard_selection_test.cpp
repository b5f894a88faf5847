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
    bool virtualKeyboardListed;
    bool portalOffersKeyboard;
    const char* setting;
    std::optional<KeyboardBackend> expected;  // none: the setting is refused at start
    const char*
        asked;  // the probes the choice had to make, in order: d(isplay), v(irtual), p(ortal)
};

constexpr auto XTest = KeyboardBackend::XTest;
constexpr auto UInput = KeyboardBackend::UInput;
constexpr auto Virtual = KeyboardBackend::VirtualKeyboard;
constexpr auto Portal = KeyboardBackend::Portal;
constexpr bool y = true;
constexpr bool n = false;

// Columns: session type, DISPLAY, WAYLAND_DISPLAY, display reachable, uinput writable,
// virtual-keyboard global listed, portal offers a keyboard, setting, chosen, probes asked.
// clang-format off
const SelectionCase kSelectionCases[] = {
    // X11 session: XTest while the display answers, uinput only when it does not; the Wayland
    // ways are never asked.
    {"x11",     y, n, y, n, y, y, "auto",   XTest,  "d"},
    {"x11",     y, n, y, y, y, y, "auto",   XTest,  "d"},
    {"x11",     y, n, n, y, n, n, "auto",   UInput, "d"},
    {"x11",     y, n, n, n, n, n, "auto",   XTest,  "d"},
    // Wayland: uinput when writable, asking nothing (the display could start Xwayland, the
    // portal its service).
    {"wayland", y, y, y, y, y, y, "auto",   UInput, ""},
    // Then the compositor's virtual keyboard, then the portal, then XTest for Xwayland only.
    {"wayland", y, y, y, n, y, y, "auto",   Virtual, "v"},
    {"wayland", y, y, y, n, n, y, "auto",   Portal, "vp"},
    {"wayland", y, y, y, n, n, n, "auto",   XTest,  "vpd"},
    {"wayland", n, y, n, n, n, n, "auto",   UInput, "vpd"},
    {"wayland", n, y, n, n, n, y, "auto",   Portal, "vp"},
    // No usable XDG_SESSION_TYPE: the display variables decide (startx leaves it at "tty").
    {"",        y, n, y, y, n, y, "auto",   XTest,  "d"},
    {"tty",     y, n, y, n, n, y, "auto",   XTest,  "d"},
    {"",        y, y, y, y, y, y, "auto",   UInput, ""},
    {"",        y, y, y, n, n, y, "auto",   Portal, "vp"},
    // A console has no compositor: neither the virtual keyboard nor the portal is asked.
    {"tty",     n, n, n, y, y, y, "auto",   UInput, ""},
    {"tty",     n, n, n, n, y, y, "auto",   UInput, "d"},
    // An explicit setting is taken as it is, asking nothing.
    {"wayland", y, y, y, y, y, y, "xtest",  XTest,  ""},
    {"x11",     y, n, y, n, n, n, "uinput", UInput, ""},
    {"x11",     y, n, n, n, n, n, "xtest",  XTest,  ""},
    {"x11",     y, n, y, y, n, n, "virtual-keyboard", Virtual, ""},
    {"wayland", y, y, y, y, y, n, "portal", Portal, ""},
    // Anything else is an error, case and spaces included.
    {"x11",     y, n, y, y, n, n, "XTest",  std::nullopt, ""},
    {"x11",     y, n, y, y, n, n, "",       std::nullopt, ""},
    {"x11",     y, n, y, y, n, n, "wayland", std::nullopt, ""},
    {"x11",     y, n, y, y, n, n, " auto",  std::nullopt, ""},
    {"wayland", y, y, y, n, n, y, "Portal", std::nullopt, ""},
    {"wayland", y, y, y, n, y, n, "virtual_keyboard", std::nullopt, ""},
};
// clang-format on

TEST(KeyboardSelection, ChoosesTheBackendFromTheSessionFactsAndTheSetting) {
    for (const SelectionCase& c : kSelectionCases) {
        SCOPED_TRACE(::testing::Message()
                     << "session \"" << c.xdgSessionType << "\" display " << c.hasDisplay
                     << " wayland " << c.hasWaylandDisplay << " reachable " << c.displayReachable
                     << " uinput " << c.uinputWritable << " virtual " << c.virtualKeyboardListed
                     << " portal " << c.portalOffersKeyboard << " setting \"" << c.setting << "\"");
        const std::optional<KeyboardSetting> setting = parseKeyboardSetting(c.setting);
        ASSERT_EQ(setting.has_value(), c.expected.has_value());
        if (!setting.has_value()) continue;
        std::string asked;
        const auto probe = [&asked](char name, bool answer) {
            return [&asked, name, answer] {
                asked += name;
                return answer;
            };
        };
        const SessionFacts facts{
            .session = sessionKindOf(c.xdgSessionType, c.hasDisplay, c.hasWaylandDisplay),
            .uinputWritable = c.uinputWritable,
            .displayReachable = probe('d', c.displayReachable),
            .virtualKeyboardListed = probe('v', c.virtualKeyboardListed),
            .portalOffersKeyboard = probe('p', c.portalOffersKeyboard),
        };
        EXPECT_EQ(chooseKeyboardBackend(*setting, facts), *c.expected);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST(KeyboardSelection, ErrorNamesTheSettingTheValueAndTheValuesItTakes) {
    for (const char* origin : {"--keyboard", "LECTERNIX_KEYBOARD"}) {
        const std::string error = keyboardSettingError(origin, "wayland");
        SCOPED_TRACE(error);
        EXPECT_EQ(error.rfind(origin, 0), 0u);
        for (const char* part :
             {"\"wayland\"", "auto", "xtest", "uinput", "virtual-keyboard", "portal"}) {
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
    for (const char* needed :
         {"/dev/uinput", "60-lecternix-receiver-uinput.rules", "uaccess", "X11 session", "Xwayland",
          "RemoteDesktop", "--keyboard portal", "zwp_virtual_keyboard_manager_v1"}) {
        EXPECT_NE(text.find(needed), std::string::npos) << needed;
    }
}

}  // namespace
}  // namespace lecternix
