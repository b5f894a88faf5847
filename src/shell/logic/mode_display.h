#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix {

// The receiver mode is the mode control's selected index: 1 is the cloud room, any other index
// (0, or none selected) the direct LAN.
bool isCloudMode(int selectedIndex);

// What the window shows for one state of the receiver.
struct ModeDisplayState {
    int selectedIndex = 0;
    std::string_view lanUrl;
    std::string_view cloudRoomPin;
    std::string_view cloudPairUrl;
    std::string_view address;  // the LAN address at refresh time; read in LAN mode only
    std::uint16_t port = 0;    // the bound LAN port
    std::string_view token;    // the LAN access token
};

struct ModeDisplay {
    std::string primaryText;
    std::string detailText;
    // The text to encode as the new QR image; none keeps the image the view shows.
    std::optional<std::string> qrText;
    bool operator==(const ModeDisplay&) const = default;
};

// The code line, link line and QR action for `state`. Pure; texts are used as they are
// (an empty text is one of zero bytes, nothing is trimmed).
ModeDisplay modeDisplay(const ModeDisplayState& state);

}  // namespace lecternix
