#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The status menu's test items, naming the keys of `profile` they press.
inline std::string_view testNextSlideTitle(KeyProfile profile) {
    return profile == KeyProfile::Pages ? "Test Next Slide (Page Down)"
                                        : "Test Next Slide (\u2192)";
}
inline std::string_view testPrevSlideTitle(KeyProfile profile) {
    return profile == KeyProfile::Pages ? "Test Previous Slide (Page Up)"
                                        : "Test Previous Slide (\u2190)";
}

// The menu item (main menu and tray) that lets the phones of a cloud room see the slide number.
inline constexpr std::string_view kCloudSlideNumberTitle = "Show Slide Number on Cloud Phones";
// The activity line after it was chosen.
inline constexpr std::string_view kCloudSlideNumberOnText =
    "Cloud phones now see the slide number of the slide show in front (never its notes).";
inline constexpr std::string_view kCloudSlideNumberOffText =
    "Cloud phones no longer see the slide number.";

// The desktop notification of a run of refused commands; its body is the refusal.
inline constexpr std::string_view kRefusalNoticeSummary = "Slide key not pressed";

// Activity line messages.
inline constexpr std::string_view kCopiedText = "Copied pairing URL to clipboard.";

// The activity line at start when lines of the settings file were not taken: the first
// `warnings` entry (which names the file and the line) and how many more there are (all are
// on stderr).
inline std::string settingsWarningText(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return {};
    std::string text = warnings.front();
    if (warnings.size() > 1) text += " (and " + std::to_string(warnings.size() - 1) + " more)";
    return text;
}

// "Next and Prev now press " + keys + "." after the key profile changed.
inline std::string keyProfileChangedText(KeyProfile profile) {
    return std::string("Next and Prev now press ") +
           (profile == KeyProfile::Pages ? "Page Down and Page Up." : "Right and Left.");
}

}  // namespace lecternix
