#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace lecternix {

// Texts of the cloud road, shared by the window and the terminal view.
inline constexpr std::string_view kCreatingCloudRoomText = "Creating Cloud Room...";
inline constexpr std::string_view kCloudOfflineText =
    "Offline: use Direct Wi-Fi LAN tab (works without internet).";
inline constexpr std::string_view kCloudRelayMissingText =
    "Cloud relay not configured: start the receiver with --relay https://your-relay (see README).";
inline constexpr std::string_view kInvalidPinText = "Enter a valid 6-character Room PIN.";
// "Subscribed to Cloud Room " + PIN + " · Waiting for phone taps..."
inline constexpr std::string_view kSubscribedPrefix = "Subscribed to Cloud Room ";
inline constexpr std::string_view kSubscribedSuffix = " · Waiting for phone taps...";

// "Cloud room PIN " + PIN + " is not at the relay (ended or mistyped)", and where the window
// offers "New Cloud Room", the hint to it.
std::string cloudRoomGoneText(std::string_view pin, bool withNewRoomHint);

// The relay refused the reads for a while (429): "Cloud relay asks to wait: reading room PIN
// again in N s".
std::string cloudPausedText(std::string_view pin, std::chrono::seconds wait);

// "Missed N commands of Cloud Room PIN (more than the relay keeps) · going on from its state
// now".
std::string cloudMissedText(std::string_view pin, std::int64_t missed);

// The link line of a room joined by PIN: its link (with the key) is on the receiver that made it.
std::string joinedRoomLinkText(std::string_view pin);

}  // namespace lecternix
