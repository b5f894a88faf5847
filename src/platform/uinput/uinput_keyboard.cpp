/*
 * Presses keys by writing Linux input events to a virtual keyboard that libevdev creates on the
 * uinput device. The constructor and requestPermission both go through create, which either
 * installs a complete Device or leaves none and keeps the reason in problem_. pressKey writes to
 * that device and drops it when a write fails, so a later requestPermission builds a new one.
 * trusted_ is atomic and follows whether device_ is set; device_ and problem_ have no lock and
 * belong to one thread.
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

#include "platform/keyboard/key_table.h"

namespace lecternix {

struct UInputKeyboard::Device {
    Device() = default;
    // The uinput device goes first, because destroying it still needs the open descriptor, which
    // libevdev leaves to its caller to close. Members may be unset, since create abandons a
    // half-built Device on its early returns.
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
    if (device_ == nullptr) create();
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
    for (const char* place : kRulePlaces) {
        // With the error_code overload a path that cannot be examined counts as absent instead of
        // throwing.
        if (std::filesystem::exists(place, error)) return true;
    }
    return false;
}

}  // namespace

void UInputKeyboard::create() {
    // Cleared before the old device goes, so other threads do not read true during the rebuild.
    trusted_.store(false);
    device_.reset();
    auto device = std::make_unique<Device>();
    device->fd = open(devicePath_.c_str(), O_RDWR | O_CLOEXEC);
    if (device->fd < 0) {
        // Saved at once, because the file checks and string building below may change errno.
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO) {
            problem_ = devicePath_ +
                       " does not exist: the uinput kernel module is not loaded (sudo modprobe "
                       "uinput; the keyboard help page says how to load it at every start).";
        } else if (error == EACCES || error == EPERM || error == EROFS) {
            problem_ = udevRuleInstalled()
                           ? "Cannot write to " + devicePath_ +
                                 " although the receiver's udev rule is installed: log out and "
                                 "in again so that it applies to your session."
                           : "Cannot write to " + devicePath_ +
                                 ": install the receiver's udev rule (see the keyboard help "
                                 "page), then log out and in again.";
        } else {
            problem_ = "Cannot open " + devicePath_ + ": " + std::strerror(error) + ".";
        }
        return;
    }
    // Set in advance for both early returns below, and cleared once the device exists.
    problem_ = "The kernel made no virtual keyboard on " + devicePath_ +
               ", which is not a uinput device here.";
    device->description = libevdev_new();
    if (device->description == nullptr) return;
    libevdev_set_name(device->description, "Lecternix virtual keyboard");
    libevdev_set_id_bustype(device->description, BUS_VIRTUAL);
    libevdev_enable_event_type(device->description, EV_KEY);
    // The kernel passes on only codes enabled before the device is made, so a key that pressKey
    // sends needs its row here.
    for (const KeyCodes& row : kKeyTable) {
        libevdev_enable_event_code(device->description, EV_KEY, row.evdevCode, nullptr);
    }
    if (libevdev_uinput_create_from_device(device->description, device->fd, &device->uinput) != 0) {
        device->uinput = nullptr;
        return;
    }
    device_ = std::move(device);
    problem_.clear();
    trusted_.store(true);
}

PressOutcome UInputKeyboard::pressKey(Key key) {
    if (device_ == nullptr) return PressOutcome::CannotPress;
    const unsigned int code = keyCodes(key).evdevCode;
    libevdev_uinput* uinput = device_->uinput;
    // Value 1 is down and 0 is up. Each SYN_REPORT ends a frame, so press and release arrive as
    // two separate changes. The chain stops at the first failed write.
    const bool written = libevdev_uinput_write_event(uinput, EV_KEY, code, 1) == 0 &&
                         libevdev_uinput_write_event(uinput, EV_SYN, SYN_REPORT, 0) == 0 &&
                         libevdev_uinput_write_event(uinput, EV_KEY, code, 0) == 0 &&
                         libevdev_uinput_write_event(uinput, EV_SYN, SYN_REPORT, 0) == 0;
    if (!written) {
        // Dropping the device also makes the kernel release a key left down by a partial write.
        trusted_.store(false);
        device_.reset();
        return PressOutcome::CannotPress;
    }
    // Sent means the kernel took the four events, not that an application received them.
    return PressOutcome::Sent;
}

// An empty problem_ without trust means create succeeded and a later write failed.
std::string UInputKeyboard::limitation() const {
    if (trusted_.load()) return {};
    // A device dropped after a failed write is made again on the next request.
    return problem_.empty() ? "The virtual keyboard on " + devicePath_ + " stopped taking keys."
                            : problem_;
}

std::string UInputKeyboard::deviceNode() const {
    if (device_ == nullptr) return {};
    const char* node = libevdev_uinput_get_devnode(device_->uinput);
    // The node can be null, which std::string must not be built from.
    return node != nullptr ? node : "";
}

}  // namespace lecternix
