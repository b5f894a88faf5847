#include "shell/logic/cloud_texts.h"

namespace lecternix {
namespace {

// The LAN road needs no relay; every failure to make a room says so at its end.
constexpr std::string_view kLanStillWorks = " LAN works without it.";

// Rounds minutes up, so the wait shown is never shorter than the one asked for: 59 gives "59 s",
// 60 gives "1 min" and 61 gives "2 min".
std::string waitText(std::chrono::seconds wait) {
    const auto seconds = wait.count();
    if (seconds < 60) return std::to_string(seconds) + " s";
    return std::to_string((seconds + 59) / 60) + " min";
}

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// What kept `reply` from being a usable answer of `relay`, as a sentence without its end: the
// failed transfer, the refusal by its status, or an answer that is no room.
std::string relayTroubleCause(const HttpReply& reply, const std::string& relay) {
    switch (reply.failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::ConnectionRefused:
            return "Cloud relay not running: nothing answers at " + relay;
        case HttpFailure::NoNetwork:
            return "No network: the cloud relay " + relay + " cannot be reached";
        case HttpFailure::Tls:
            return "Untrusted certificate at " + relay + " (a private relay needs its CA file)";
        case HttpFailure::TimedOut:
            return "The cloud relay " + relay + " did not answer in time";
        case HttpFailure::Other:
            return "Cannot reach the cloud relay " + relay;
    }
    if (!isSuccess(reply.status)) {
        return "The cloud relay " + relay + " refused with HTTP " + std::to_string(reply.status);
    }
    return "The answer of " + relay + " is not a cloud room";
}

}  // namespace

std::string cloudCreationFailureText(const HttpReply& reply, std::string_view base) {
    const std::string relay(base);
    const std::string lan(kLanStillWorks);
    switch (reply.failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::NoNetwork:
            return std::string(kCloudOfflineText);
        case HttpFailure::ConnectionRefused:
        case HttpFailure::Tls:
            return relayTroubleCause(reply, relay) + "." + lan;
        case HttpFailure::TimedOut:
        case HttpFailure::Other:
            return relayTroubleCause(reply, relay) + "; try again." + lan;
    }
    if (reply.status == 429) {
        return "The cloud relay refused: too many rooms asked for from this address; try again " +
               (reply.retryAfter ? "in " + waitText(*reply.retryAfter) : std::string("later")) +
               ".";
    }
    if (!isSuccess(reply.status)) return relayTroubleCause(reply, relay) + "; try later." + lan;
    return relayTroubleCause(reply, relay) + ": is it a Lecternix relay?";
}

std::string cloudCreationFailureLine(const HttpReply& reply, std::string_view base) {
    const std::string relay(base);
    switch (reply.failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::ConnectionRefused:
            return "Cloud relay not running at " + relay;
        case HttpFailure::NoNetwork:
            return "No network: " + relay + " cannot be reached";
        case HttpFailure::Tls:
            return "Certificate of " + relay + " not trusted: set its CA file as relay-ca";
        case HttpFailure::TimedOut:
            return "Cloud relay " + relay + " did not answer in time";
        case HttpFailure::Other:
            return "Cannot reach the cloud relay " + relay;
    }
    if (!isSuccess(reply.status)) {
        return "Cloud relay refused: HTTP " + std::to_string(reply.status);
    }
    return "The answer of " + relay + " is not a cloud room";
}

std::string cloudRoomKeptText(const HttpReply& reply, std::string_view base, std::string_view pin) {
    const bool offline = reply.failure == HttpFailure::NoNetwork;
    std::string text =
        offline ? std::string(kCloudOfflineText) : cloudCreationFailureLine(reply, base);
    text += offline ? " Cloud Room " : " · Cloud Room ";
    text += pin;
    text += " goes on";
    return text;
}

std::string cloudRoomReopenedText(std::string_view pin) {
    std::string text = "Cloud Room ";
    text += pin;
    text += " opened again at the relay (it had restarted)";
    text += kSubscribedSuffix;
    return text;
}

std::string cloudRoomTakenText(std::string_view pin) {
    std::string text = "Cloud Room ";
    text += pin;
    text += " was taken at the relay after it restarted · making a new room...";
    return text;
}

std::string cloudRoomReplacedText(std::string_view oldPin, std::string_view newPin) {
    std::string text = "Cloud Room ";
    text += oldPin;
    text += " was taken at the relay after it restarted · new room ";
    text += newPin;
    text += ": scan its code again";
    return text;
}

std::string cloudLateText(std::string_view pin, std::size_t count) {
    std::string text = "Not pressed: " + std::to_string(count);
    text += count == 1 ? " tap" : " taps";
    text += " of Cloud Room ";
    text += pin;
    text += " came too late (the phone was told)";
    return text;
}

std::string cloudReadFailureText(const HttpReply& reply, std::string_view base,
                                 std::string_view pin) {
    std::string text = relayTroubleCause(reply, std::string(base));
    text += "; retrying room ";
    text += pin;
    text += ".";
    return text;
}

std::string cloudReachedAgainText(std::string_view pin) {
    std::string text = "Cloud Room ";
    text += pin;
    text += " reached again";
    text += kSubscribedSuffix;
    return text;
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
    // Always in seconds, unlike waitText: 90 s stays "90 s". pauseCloudReads has already rounded
    // part seconds up.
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
