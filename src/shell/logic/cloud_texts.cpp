#include "shell/logic/cloud_texts.h"

namespace lecternix {

std::string cloudRoomGoneText(std::string_view pin, bool withNewRoomHint) {
    std::string text = "Cloud room PIN ";
    text += pin;
    text += " is not at the relay (ended or mistyped)";
    if (withNewRoomHint) text += " · New Cloud Room makes another";
    return text;
}

std::string cloudPausedText(std::string_view pin, std::chrono::seconds wait) {
    std::string text = "Cloud relay asks to wait: reading room ";
    text += pin;
    text += " again in " + std::to_string(wait.count()) + " s";
    return text;
}

std::string cloudMissedText(std::string_view pin, std::int64_t missed) {
    std::string text = "Missed " + std::to_string(missed);
    text += missed == 1 ? " command" : " commands";
    text += " of Cloud Room ";
    text += pin;
    text += " (more than the relay keeps) · going on from its state now";
    return text;
}

std::string joinedRoomLinkText(std::string_view pin) {
    std::string text = "Joined room ";
    text += pin;
    text += ": its phone link and QR code are on the receiver that made the room";
    return text;
}

}  // namespace lecternix
