#pragma once

#include <string>
#include <vector>

namespace lecternix {

// What the uinput backend declares and writes, apart from libevdev and the device file, so that
// it can be checked where no /dev/uinput is.

// One input event as uinput takes it (linux/input-event-codes.h).
struct InputEvent {
    unsigned type = 0;
    unsigned code = 0;
    int value = 0;
    bool operator==(const InputEvent&) const = default;
};

struct EventCode {
    unsigned type = 0;
    unsigned code = 0;
    bool operator==(const EventCode&) const = default;
};

// A virtual device: its name and every event code it declares.
struct DeviceDeclaration {
    std::string name;
    std::vector<EventCode> codes;
};

// The keyboard: the keys of the key table and nothing else.
DeviceDeclaration keyboardDeclaration();

// The pointer: relative X and Y, and the left button, never pressed, without which udev and the
// desktop take a device for something other than a mouse.
DeviceDeclaration pointerDeclaration();

// One key press: key down, report, key up, report.
std::vector<InputEvent> keyPressEvents(unsigned code);

// Relative motion: REL_X where `dx` is not 0, REL_Y where `dy` is not, then one report, so the
// desktop takes both axes as one move. No motion is no event at all.
std::vector<InputEvent> pointerMotionEvents(int dx, int dy);

}  // namespace lecternix
