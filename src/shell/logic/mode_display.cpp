#include "shell/logic/mode_display.h"

#include "product/platform_texts.h"
#include "shell/logic/cloud_texts.h"
#include "shell/logic/lan_texts.h"

namespace lecternix {

// Any index other than 1, a negative one included, counts as LAN.
bool isCloudMode(int selectedIndex) { return selectedIndex == 1; }

ModeDisplay modeDisplay(const ModeDisplayState& state) {
    ModeDisplay display;
    display.cloud = isCloudMode(state.selectedIndex);
    if (display.cloud) {
        // A room already known keeps going on the relay it was made at.
        if (state.cloudRoomPin.empty() && !state.relayMissing.empty()) {
            display.primaryText = kCloudRelayMissingCode;
            display.detailText = state.relayMissing;
            display.qrText = std::string(state.relayMissing);
            return display;
        }
        if (state.cloudRoomPin.empty()) {
            display.primaryText = "Connecting Cloud Room...";
            display.detailText = "Creating 4-hour pairing session...";
            // No room, so no code: the LAN link's would not lead a phone to it. After a failed
            // creation the box says why.
            if (!state.cloudRoomFailure.empty())
                display.qrText = std::string(state.cloudRoomFailure);
            display.clearsImage = true;
            return display;
        }
        display.roomPin = state.cloudRoomPin;
        display.primaryText = "CLOUD ROOM PIN: ";
        display.primaryText += state.cloudRoomPin;
        if (!state.cloudRoomGone.empty()) {
            // A code of the room's link would send the phone to a room that is not there.
            display.detailText = state.cloudRoomGone;
            display.qrText = std::string(state.cloudRoomGone);
            display.clearsImage = true;
        } else if (state.cloudRoomJoined) {
            display.detailText = joinedRoomLinkText(state.cloudRoomPin);
            display.clearsImage = true;
        } else if (state.cloudPairUrl.empty()) {
            display.detailText = kPlatformTexts.pinEntryPrefix;
            display.detailText += state.cloudRoomPin;
            display.detailText += kPlatformTexts.pinEntrySuffix;
        } else {
            display.detailText = state.cloudPairUrl;
            display.link = std::string(state.cloudPairUrl);
        }
        return display;
    }
    if (state.lanUrl.empty() && !state.lanFailure.empty()) {
        display.primaryText = kNoFreePortCodeText;
        display.qrText = std::string(state.lanFailure);
        return display;
    }
    display.primaryText = "LAN ";
    display.primaryText += state.address;
    display.primaryText += ":";
    display.primaryText += std::to_string(state.port);
    display.primaryText += " · KEY ";
    display.primaryText += state.token;
    display.detailText = state.lanUrl;
    if (!state.lanUrl.empty()) display.link = std::string(state.lanUrl);
    return display;
}

}  // namespace lecternix
