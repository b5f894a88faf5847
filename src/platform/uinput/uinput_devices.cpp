/*
 * Builds, as plain data, what the two virtual devices declare and the event sequences for one key
 * press or one pointer motion.
 */
#include "platform/uinput/uinput_devices.h"

#include <linux/input-event-codes.h>

#include "platform/keyboard/key_table.h"

namespace lecternix {

DeviceDeclaration keyboardDeclaration() {
    DeviceDeclaration keyboard{.name = "Lecternix virtual keyboard", .codes = {}};
    for (const KeyCodes& row : kKeyTable) keyboard.codes.push_back({EV_KEY, row.evdevCode});
    return keyboard;
}

DeviceDeclaration pointerDeclaration() {
    return {.name = "Lecternix virtual pointer",
            .codes = {{EV_REL, REL_X}, {EV_REL, REL_Y}, {EV_KEY, BTN_LEFT}}};
}

std::vector<InputEvent> keyPressEvents(unsigned code) {
    // Readers take events up to each SYN_REPORT as one change, so down and up need a report each.
    return {{EV_KEY, code, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, code, 0}, {EV_SYN, SYN_REPORT, 0}};
}

std::vector<InputEvent> pointerMotionEvents(int dx, int dy) {
    std::vector<InputEvent> events;
    // For example, (5, 0) gives REL_X 5 and a report, with no REL_Y.
    if (dx != 0) events.push_back({EV_REL, REL_X, dx});
    if (dy != 0) events.push_back({EV_REL, REL_Y, dy});
    if (!events.empty()) events.push_back({EV_SYN, SYN_REPORT, 0});
    return events;
}

}  // namespace lecternix
