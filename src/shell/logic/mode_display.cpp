#include "shell/logic/mode_display.h"

#include "shell/logic/cloud_texts.h"

namespace lecternix {

bool isCloudMode(int selectedIndex) { return selectedIndex == 1; }

ModeDisplay modeDisplay(const ModeDisplayState& state) {
    ModeDisplay display;
    display.cloud = isCloudMode(state.selectedIndex);
    if (display.cloud) {
        if (state.cloudRoomPin.empty()) {
            display.primaryText = "Connecting Cloud Room...";
            display.detailText = "Creating 4-hour pairing session...";
            return display;
        }
        display.roomPin = state.cloudRoomPin;
        display.primaryText = "CLOUD ROOM PIN: ";
        display.primaryText += state.cloudRoomPin;
        if (state.cloudRoomJoined) {
            display.detailText = joinedRoomLinkText(state.cloudRoomPin);
            display.clearsImage = true;
        } else if (state.cloudPairUrl.empty()) {
            display.detailText = "Enter PIN ";
            display.detailText += state.cloudRoomPin;
            display.detailText += " in Lecternix mobile app";
        } else {
            display.detailText = state.cloudPairUrl;
            display.link = std::string(state.cloudPairUrl);
        }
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
