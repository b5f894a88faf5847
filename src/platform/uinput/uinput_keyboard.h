#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/keyboard.h"
#include "platform/uinput/uinput_devices.h"

namespace lecternix {

// Key presses through one virtual keyboard made with uinput, for Wayland sessions and consoles,
// and pointer motion through a virtual mouse made with it (a device of its own: the desktop
// takes a device for a keyboard or a mouse by what it declares). Both are created together and
// kept: events sent right after a device appears are lost until the system has picked it up.
// Trusted means: `devicePath` opened for writing and the keyboard created.
class UInputKeyboard final : public KeyboardService {
public:
    // Creates the device at once (`devicePath` is normally /dev/uinput); failure leaves it
    // untrusted, never throws.
    explicit UInputKeyboard(std::string devicePath);
    ~UInputKeyboard() override;

    UInputKeyboard(const UInputKeyboard&) = delete;
    UInputKeyboard& operator=(const UInputKeyboard&) = delete;

    // Any thread.
    bool isTrusted() override;

    // Main thread. Creates the devices again when there is no keyboard, so access granted
    // meanwhile (a udev rule, a new group) takes effect at once, and the pointer alone when only
    // it is missing.
    void requestPermission() override;

    // Main thread. Key down, sync report, key up, sync report. CannotPress without a device, or
    // when a write fails (the device is then dropped and made again by requestPermission).
    PressOutcome pressKey(Key key) override;

    // Main thread. REL_X and REL_Y as the motion has them, then a sync report; the left button
    // is declared and never pressed. CannotPress without a pointer device, or when a write fails
    // (the pointer is then dropped and made again by requestPermission).
    PressOutcome movePointer(int dx, int dy) override;
    // Any thread. The pointer device exists.
    bool canMovePointer() override;

    // Empty while the device exists; otherwise what is missing, and how to mend it: the device
    // file absent (the kernel module not loaded), not writable (the udev rule missing, or
    // installed and not yet applied to this session), or no uinput device.
    std::string limitation() const override;

    // The device node of the virtual keyboard (/dev/input/eventN); empty without a device or
    // before the system has made the node.
    std::string deviceNode() const;
    // The same for the virtual pointer.
    std::string pointerNode() const;

private:
    struct Device;

    std::unique_ptr<Device> makeDevice(const DeviceDeclaration& declaration, int* error) const;
    // Both devices anew, the keyboard first; no pointer without a keyboard.
    void create();
    void createPointer();
    static std::string nodeOf(const Device* device);

    std::string devicePath_;
    // Main thread; the pointer goes first.
    std::unique_ptr<Device> device_;
    std::unique_ptr<Device> pointer_;
    std::string problem_;  // why the last `create` made no keyboard; main thread
    std::atomic<bool> trusted_{false};
    std::atomic<bool> pointerReady_{false};
};

}  // namespace lecternix
