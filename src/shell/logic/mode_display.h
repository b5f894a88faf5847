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
    std::string_view address;      // the LAN address at refresh time; read in LAN mode only
    std::uint16_t port = 0;        // the bound LAN port
    std::string_view token;        // the LAN access token
    bool cloudRoomJoined = false;  // the room was joined by PIN: its link is on another receiver
    // What the LAN road shows while no port could be bound; "" while it could (or is trying).
    std::string_view lanFailure = {};
    // What the cloud road shows without a relay: how to set one; "" while a relay is configured.
    std::string_view relayMissing = {};
    // What the cloud road shows for a room the relay does not know (ended or mistyped): why
    // there is nothing to scan; "" while the room is known there (or there is none).
    std::string_view cloudRoomGone = {};
    // Why the last room creation failed, one short line, while there is no room; "" while one
    // is being made (or there is a room).
    std::string_view cloudRoomFailure = {};
};

// What the window shows for one state, as values: views that draw labels take the texts, the
// terminal view takes the mode, PIN and link.
struct ModeDisplay {
    bool cloud = false;   // the cloud room's display; false: the direct LAN's
    std::string roomPin;  // cloud only: the room's PIN, "" while there is no room
    // The pairing link shown, also the text of the new QR image; none keeps the image the view
    // shows (no link yet, or a room without one).
    std::optional<std::string> link;
    // Shown in the QR view instead of a code: there is nothing to scan and this says why.
    std::optional<std::string> qrText;
    std::string primaryText;  // the code line
    std::string detailText;   // the link line, or what stands in for the link
    // The QR image is emptied: a joined room's link is not known here, a gone room's leads
    // nowhere, and an image of any other link would send the phone nowhere useful.
    bool clearsImage = false;
    bool operator==(const ModeDisplay&) const = default;
};

// The code line, link line and QR action for `state`. Pure; texts are used as they are
// (an empty text is one of zero bytes, nothing is trimmed).
ModeDisplay modeDisplay(const ModeDisplayState& state);

}  // namespace lecternix
