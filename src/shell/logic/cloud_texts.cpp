#include "shell/logic/cloud_texts.h"

namespace lecternix {
namespace {

// The LAN road needs no relay; every failure says so at its end.
constexpr std::string_view kLanStillWorks = " The Direct Wi-Fi LAN tab works without it.";

std::string waitText(std::chrono::seconds wait) {
    const auto seconds = wait.count();
    if (seconds < 60) return std::to_string(seconds) + " s";
    return std::to_string((seconds + 59) / 60) + " min";
}

}  // namespace

std::string cloudCreationFailureText(const HttpReply& reply, std::string_view base) {
    const std::string relay(base);
    switch (reply.failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::ConnectionRefused:
            return "Cloud relay not running: nothing answers at " + relay + "." +
                   std::string(kLanStillWorks);
        case HttpFailure::NoNetwork:
            return std::string(kCloudOfflineText);
        case HttpFailure::Tls:
            return "TLS error with the cloud relay " + relay +
                   ": its certificate is not trusted here (a private relay needs its CA file)." +
                   std::string(kLanStillWorks);
        case HttpFailure::TimedOut:
            return "The cloud relay " + relay + " did not answer in time; try again." +
                   std::string(kLanStillWorks);
        case HttpFailure::Other:
            return "Cannot reach the cloud relay " + relay + "; try again." +
                   std::string(kLanStillWorks);
    }
    if (reply.status == 429) {
        return "The cloud relay refused: too many rooms asked for from this address; try again " +
               (reply.retryAfter ? "in " + waitText(*reply.retryAfter) : std::string("later")) +
               ".";
    }
    if (reply.status < 200 || reply.status > 299) {
        return "The cloud relay " + relay + " refused with HTTP " + std::to_string(reply.status) +
               "; try again later." + std::string(kLanStillWorks);
    }
    return "The answer of " + relay + " is not a cloud room: is it a Lecternix relay?";
}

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
