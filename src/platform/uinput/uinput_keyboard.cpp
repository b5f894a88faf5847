/*
 * Makes a virtual keyboard and a virtual pointer through libevdev and writes key presses and
 * motion to them. `create` builds the keyboard first and then the pointer, both with `makeDevice`,
 * and turns a keyboard failure into the text that `limitation` returns. A failed write drops the
 * device it went to, and `requestPermission` is the way back. The two atomics mirror whether the
 * devices exist, so other threads can ask without touching the pointers, which belong to the main
 * thread.
 */
#include "platform/uinput/uinput_keyboard.h"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/keyboard/key_table.h"
#include "platform/uinput/uinput_devices.h"

namespace lecternix {

struct UInputKeyboard::Device {
    Device() = default;
    // Copes with a device made only in part, since `makeDevice` returns early at several steps.
    // The uinput device goes before the descriptor it was made on; libevdev leaves closing a
    // descriptor passed to it to the caller.
    ~Device() {
        if (uinput != nullptr) libevdev_uinput_destroy(uinput);
        if (description != nullptr) libevdev_free(description);
        if (fd >= 0) close(fd);
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int fd = -1;
    libevdev* description = nullptr;
    libevdev_uinput* uinput = nullptr;
};

UInputKeyboard::UInputKeyboard(std::string devicePath) : devicePath_(std::move(devicePath)) {
    create();
}

UInputKeyboard::~UInputKeyboard() = default;

bool UInputKeyboard::isTrusted() { return trusted_.load(); }

void UInputKeyboard::requestPermission() {
    // With no keyboard, `create` remakes both devices; a working keyboard is left alone, so its
    // device node does not change when only the pointer is missing.
    if (device_ == nullptr) {
        create();
    } else if (pointer_ == nullptr) {
        createPointer();
    }
}

namespace {

// Where udev reads the receiver's rule from, the package's place first.
constexpr const char* kRulePlaces[] = {
    "/usr/lib/udev/rules.d/60-lecternix-receiver-uinput.rules",
    "/lib/udev/rules.d/60-lecternix-receiver-uinput.rules",
    "/etc/udev/rules.d/60-lecternix-receiver-uinput.rules",
    "/usr/local/lib/udev/rules.d/60-lecternix-receiver-uinput.rules",
};

bool udevRuleInstalled() {
    std::error_code error;
    // The error_code overload does not throw, so a place that cannot be examined counts as having
    // no rule.
    for (const char* place : kRulePlaces) {
        if (std::filesystem::exists(place, error)) return true;
    }
    return false;
}

}  // namespace

// A uinput device as `declaration` declares it, on a descriptor of its own (uinput makes one
// device per descriptor); none when it cannot be made, with `*error` the open's errno (0 when
// the file opened and the kernel made no device).
std::unique_ptr<UInputKeyboard::Device> UInputKeyboard::makeDevice(
    const DeviceDeclaration& declaration, int* error) const {
    *error = 0;
    auto device = std::make_unique<Device>();
    device->fd = open(devicePath_.c_str(), O_RDWR | O_CLOEXEC);
    // errno is saved before anything else can change it; `create` chooses its message by it.
    if (device->fd < 0) {
        *error = errno;
        return nullptr;
    }
    device->description = libevdev_new();
    if (device->description == nullptr) return nullptr;
    libevdev_set_name(device->description, declaration.name.c_str());
    libevdev_set_id_bustype(device->description, BUS_VIRTUAL);
    // A code counts only when its type is enabled too. Enabling a type again is harmless, as
    // happens with EV_REL for the pointer's two axes.
    for (const EventCode& code : declaration.codes) {
        libevdev_enable_event_type(device->description, code.type);
        libevdev_enable_event_code(device->description, code.type, code.code, nullptr);
    }
    if (libevdev_uinput_create_from_device(device->description, device->fd, &device->uinput) != 0) {
        // Left null so that the destructor frees the description and closes the descriptor but
        // destroys no uinput device.
        device->uinput = nullptr;
        return nullptr;
    }
    return device;
}

void UInputKeyboard::create() {
    // The flags fall before the devices go, so another thread does not read true while they are
    // being replaced.
    trusted_.store(false);
    pointerReady_.store(false);
    pointer_.reset();
    device_.reset();
    int error = 0;
    std::unique_ptr<Device> device = makeDevice(keyboardDeclaration(), &error);
    if (device == nullptr) {
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            problem_ = devicePath_ +
                       " does not exist: the uinput kernel module is not loaded (sudo modprobe "
                       "uinput; the keyboard help page says how to load it at every start).";
        } else if (error == EACCES || error == EPERM || error == EROFS) {
            // Both messages are for refused access. With EACCES and a rule file in one of the
            // places, the advice is only to log in again; with no rule file, it is to install one
            // first.
            problem_ = udevRuleInstalled()
                           ? "Cannot write to " + devicePath_ +
                                 " although the receiver's udev rule is installed: log out and "
                                 "in again so that it applies to your session."
                           : "Cannot write to " + devicePath_ +
                                 ": install the receiver's udev rule (see the keyboard help "
                                 "page), then log out and in again.";
        } else if (error != 0) {
            problem_ = "Cannot open " + devicePath_ + ": " + std::strerror(error) + ".";
        } else {
            problem_ = "The kernel made no virtual keyboard on " + devicePath_ +
                       ", which is not a uinput device here.";
        }
        return;
    }
    device_ = std::move(device);
    // An empty problem while untrusted is how `limitation` recognises a keyboard that was made and
    // later lost to a failed write.
    problem_.clear();
    trusted_.store(true);
    createPointer();
}

void UInputKeyboard::createPointer() {
    // The error is not passed on: a missing pointer shows in `canMovePointer` alone and leaves the
    // keyboard trusted.
    int error = 0;
    pointer_ = makeDevice(pointerDeclaration(), &error);
    pointerReady_.store(pointer_ != nullptr);
}

namespace {

// Stops at the first failure, so part of a sequence may already be written. An empty sequence
// succeeds, which makes a motion of (0, 0) count as sent.
bool writeEvents(libevdev_uinput* uinput, const std::vector<InputEvent>& events) {
    for (const InputEvent& event : events) {
        if (libevdev_uinput_write_event(uinput, event.type, event.code, event.value) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

PressOutcome UInputKeyboard::pressKey(Key key) {
    if (device_ == nullptr) return PressOutcome::CannotPress;
    if (!writeEvents(device_->uinput, keyPressEvents(keyCodes(key).evdevCode))) {
        // Dropping the device also makes the kernel release a key left down by a partial write;
        // the pointer goes with it and both are made again together.
        trusted_.store(false);
        pointerReady_.store(false);
        pointer_.reset();
        device_.reset();
        return PressOutcome::CannotPress;
    }
    return PressOutcome::Sent;
}

PressOutcome UInputKeyboard::movePointer(int dx, int dy) {
    if (pointer_ == nullptr) return PressOutcome::CannotPress;
    if (!writeEvents(pointer_->uinput, pointerMotionEvents(dx, dy))) {
        // Only the pointer goes; the keyboard keeps working, unlike a failed key press, which
        // drops both.
        pointerReady_.store(false);
        pointer_.reset();
        return PressOutcome::CannotPress;
    }
    return PressOutcome::Sent;
}

bool UInputKeyboard::canMovePointer() { return pointerReady_.load(); }

std::string UInputKeyboard::limitation() const {
    if (trusted_.load()) return {};
    // A device dropped after a failed write is made again on the next request.
    return problem_.empty() ? "The virtual keyboard on " + devicePath_ + " stopped taking keys."
                            : problem_;
}

std::string UInputKeyboard::deviceNode() const { return nodeOf(device_.get()); }

std::string UInputKeyboard::pointerNode() const { return nodeOf(pointer_.get()); }

std::string UInputKeyboard::nodeOf(const Device* device) {
    if (device == nullptr) return {};
    const char* node = libevdev_uinput_get_devnode(device->uinput);
    return node != nullptr ? node : "";
}

}  // namespace lecternix
