#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/keyboard.h"

namespace lecternix {

// Key presses through one virtual keyboard made with uinput, for Wayland sessions and consoles.
// The device is created once and kept: events sent right after a device appears are lost until
// the system has picked it up. Trusted means: `devicePath` opened for writing and the device
// created.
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

    // Main thread. Creates the device again when there is none, so access granted meanwhile
    // (a udev rule, a new group) takes effect at once.
    void requestPermission() override;

    // Main thread. Key down, sync report, key up, sync report. CannotPress without a device, or
    // when a write fails (the device is then dropped and made again by requestPermission).
    PressOutcome pressKey(Key key) override;

    // Empty while the device exists; otherwise what is missing, and how to mend it: the device
    // file absent (the kernel module not loaded), not writable (the udev rule missing, or
    // installed and not yet applied to this session), or no uinput device.
    std::string limitation() const override;

    // The device node of the virtual keyboard (/dev/input/eventN); empty without a device or
    // before the system has made the node.
    std::string deviceNode() const;

private:
    struct Device;

    void create();

    std::string devicePath_;
    std::unique_ptr<Device> device_;
    std::string problem_;  // why the last `create` made no device; main thread
    std::atomic<bool> trusted_{false};
};

}  // namespace lecternix
