#pragma once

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

}  // namespace lecternix
