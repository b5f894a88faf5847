#pragma once

#include <string>
#include <string_view>

#include "dispatch/command.h"

#include "product/platform_texts.h"

namespace lecternix {

// Every text the receiver window shows, shared by the Qt window and the terminal view. The texts
// that name the platform (subtitle, banner, first activity line, access menu item) are those of
// kPlatformTexts (the link line's first text is kPlatformTexts.scanInstructions).

// Window and element texts as built.
inline constexpr std::string_view kWindowTitle = "Lecternix Receiver — by Tovrik";
inline constexpr std::string_view kTitleText = "Lecternix Stage Receiver";
inline constexpr std::string_view kGrantButtonTitle = "Grant Permission";
inline constexpr std::string_view kLanSegmentLabel = "Direct Wi-Fi LAN (<10ms)";
inline constexpr std::string_view kCloudSegmentLabel = "Cloud QR Room (Hotel Wi-Fi)";
inline constexpr std::string_view kStartingText = "Starting local receiver...";
inline constexpr std::string_view kCopyButtonTitle = "Copy Pairing Link";
inline constexpr std::string_view kNewRoomButtonTitle = "New Cloud Room";
inline constexpr std::string_view kPinPlaceholder = "6-char PIN";
inline constexpr std::string_view kJoinButtonTitle = "Join PIN";

// Activity line messages.
inline constexpr std::string_view kCopiedText = "Copied pairing URL to clipboard.";

// "Next and Prev now press " + keys + "." after the key profile changed.
inline std::string keyProfileChangedText(KeyProfile profile) {
    return std::string("Next and Prev now press ") +
           (profile == KeyProfile::Pages ? "Page Down and Page Up." : "Right and Left.");
}

}  // namespace lecternix
