#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_client.h"

namespace lecternix {

// Texts of the cloud road, shared by the window and the terminal view.
inline constexpr std::string_view kCreatingCloudRoomText = "Creating Cloud Room...";
inline constexpr std::string_view kCloudOfflineText =
    "Offline: use Direct Wi-Fi LAN tab (works without internet).";
// "No cloud relay set: " + how the view sets one + "."
inline constexpr std::string_view kCloudRelayMissingPrefix = "No cloud relay set: ";
// The code line in the cloud tab without a relay.
inline constexpr std::string_view kCloudRelayMissingCode = "Cloud relay not set";
// Copy in the cloud tab before a room exists.
inline constexpr std::string_view kNoCloudRoomText =
    "No cloud room yet: create one with New Cloud Room or join one by its PIN.";
// After the relay was set while running: "Cloud relay set to " + URL + "; the next room uses it."
inline constexpr std::string_view kRelaySetPrefix = "Cloud relay set to ";
inline constexpr std::string_view kRelaySetSuffix = "; the next room uses it.";
inline constexpr std::string_view kRelayRemovedText =
    "Cloud relay removed; a running room goes on until it is replaced.";
inline constexpr std::string_view kInvalidPinText = "Enter a valid 6-character Room PIN.";
// "Subscribed to Cloud Room " + PIN + " · Waiting for phone taps..."
inline constexpr std::string_view kSubscribedPrefix = "Subscribed to Cloud Room ";
inline constexpr std::string_view kSubscribedSuffix = " · Waiting for phone taps...";

// The reason a logged command past its deadline is reported with, not pressed.
inline constexpr std::string_view kCloudLateReason = "the receiver did not take it in time";

// Why no room could be made at the relay `base`, as one short line for the QR box: the relay
// not running, no network, its certificate not trusted (with the setting that fixes it,
// `relay-ca`), no answer in time, a refusal with its status, or an answer that is no room.
std::string cloudCreationFailureLine(const HttpReply& reply, std::string_view base);

// A creation at `base` failed with `reply` while room `pin` is current: the failure's line (the
// "Offline" text when there is no network), then that the room goes on.
std::string cloudRoomKeptText(const HttpReply& reply, std::string_view base, std::string_view pin);

// Room `pin` was opened again at a relay that had lost it: "Cloud Room PIN opened again at the
// relay (it had restarted) · Waiting for phone taps...".
std::string cloudRoomReopenedText(std::string_view pin);

// Room `pin` could not be opened again because the relay gave its PIN to another room: "Cloud
// Room PIN was taken at the relay after it restarted · making a new room...".
std::string cloudRoomTakenText(std::string_view pin);

// ... and its replacement `newPin` was made: "Cloud Room PIN was taken at the relay after it
// restarted · new room NEW: scan its code again".
std::string cloudRoomReplacedText(std::string_view oldPin, std::string_view newPin);

// Logged commands of room `pin` not pressed because they came too late: "Not pressed: N
// tap(s) of Cloud Room PIN came too late (the phone was told)".
std::string cloudLateText(std::string_view pin, std::size_t count);

// Why a room could not be created at the relay `base`, from the reply that was not a room: the
// relay not running (connection refused), no network, a TLS failure, no answer in time, a
// refusal with its status (429 with the time Retry-After gives), or an answer that is no room.
std::string cloudCreationFailureText(const HttpReply& reply, std::string_view base);

// Why the reads of room `pin` at the relay `base` fail, from the failed or refused reply (404
// and 429 have their own texts): the cause as room creation names it, then "; retrying room
// PIN.".
std::string cloudReadFailureText(const HttpReply& reply, std::string_view base,
                                 std::string_view pin);

// A read of room `pin` was answered after failed ones: "Cloud Room PIN reached again · Waiting
// for phone taps...".
std::string cloudReachedAgainText(std::string_view pin);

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
