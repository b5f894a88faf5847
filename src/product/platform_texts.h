#pragma once

#include <string_view>

namespace lecternix {

// The texts that name the platform, its keyboard permission or its presentation programs, one
// set per platform. Each set has the same places and shape: the banner's emoji and colours, and
// lines of about the same length (the subtitle and the first activity line fit two lines).
struct PlatformTexts {
    std::string_view statusPlatform;    // the status route's "platform" value
    std::string_view subtitle;          // the window's subtitle
    std::string_view accessGranted;     // the banner with keyboard access (green)
    std::string_view accessMissing;     // the banner without keyboard access (orange)
    std::string_view accessChecking;    // the banner before the first check
    std::string_view refusal;           // the activity line for a key refused without access
    std::string_view readyActivity;     // the first activity line, with keyboard access
    std::string_view notReadyActivity;  // the first activity line, without it
    std::string_view scanInstructions;  // the link line before the link exists
    // The link line of a room without a link: pinEntryPrefix + PIN + pinEntrySuffix.
    std::string_view pinEntryPrefix;
    std::string_view pinEntrySuffix;
    std::string_view authorizeMenuItem;  // the status menu's access item
    std::string_view pageTopBar;         // the handset page's top bar, left
    std::string_view pageConnected;      // the handset page's status line as served
    std::string_view pageReceiverName;   // the page's "Sent NEXT to <name> (12ms)" after a tap
};

// The macOS receiver's texts: Apple's Accessibility permission, Keynote and PowerPoint.
inline constexpr PlatformTexts kMacTexts{
    .statusPlatform = "macos",
    .subtitle =
        "Control Apple Keynote, Microsoft PowerPoint, Google Slides & PDFs from your phone.",
    .accessGranted = "🟢 Accessibility Active — Keystrokes enabled",
    .accessMissing = "🟡 Grant Accessibility so Mac can press Slide keys",
    .accessChecking = "Checking Accessibility permission...",
    .refusal = "Grant Accessibility permission first so macOS allows slide keystrokes.",
    .readyActivity =
        "Ready · Keep PowerPoint, Keynote, or Google Slides in foreground when presenting.",
    .notReadyActivity =
        "Ready · Keep PowerPoint, Keynote, or Google Slides in foreground when presenting.",
    .scanInstructions =
        "Scan QR with your iPhone/Android camera or enter address in Lecternix app.",
    .pinEntryPrefix = "Enter PIN ",
    .pinEntrySuffix = " in Lecternix mobile app",
    .authorizeMenuItem = "Authorize Accessibility...",
    .pageTopBar = "LECTERNIX · MAC LAN",
    .pageConnected = "Connected to Mac Receiver · Zero Dongle",
    .pageReceiverName = "Mac",
};

// Linux has no Accessibility permission: the receiver needs keyboard access through the backend
// it chose (XTest, uinput, the wlroots virtual keyboard or the RemoteDesktop portal); "Grant
// Permission" and the menu item ask again and open the help page that says which and how. There
// is no phone app: the phone opens the pairing link in its browser.
inline constexpr PlatformTexts kLinuxTexts{
    .statusPlatform = "linux",
    .subtitle = "Control LibreOffice Impress, Google Slides & PDF viewers from your phone.",
    .accessGranted = "🟢 Keyboard Access Active — Keystrokes enabled",
    .accessMissing = "🟡 Grant keyboard access so the receiver can press slide keys",
    .accessChecking = "Checking keyboard access...",
    .refusal = "Grant keyboard access first so Linux allows slide keystrokes.",
    .readyActivity =
        "Ready · Keep Impress, Google Slides, or a PDF viewer in foreground when presenting.",
    .notReadyActivity =
        "Not ready · No keyboard access yet: taps cannot press keys until it is granted.",
    .scanInstructions =
        "Scan the QR code with your phone's camera, or type the address into its browser.",
    .pinEntryPrefix = "Enter PIN ",
    .pinEntrySuffix = " on the relay's page in your phone's browser",
    .authorizeMenuItem = "Set Up Keyboard Access...",
    .pageTopBar = "LECTERNIX · LINUX LAN",
    .pageConnected = "Connected to Linux Receiver · Zero Dongle",
    .pageReceiverName = "Linux",
};

// The set of the platform this receiver is built for: it runs on Linux only.
inline constexpr const PlatformTexts& kPlatformTexts = kLinuxTexts;

}  // namespace lecternix
