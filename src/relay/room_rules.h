#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix::relay {

// A room's state as the receiver polls it. `slide` stays within 1..total; `seq` grows by one
// with every accepted phone command.
struct RoomState {
    std::int64_t seq = 0;
    std::int64_t slide = 1;
    bool blackout = false;
    bool operator==(const RoomState&) const = default;
};

// What a phone may do to a room.
enum class RoomAction { Next, Prev, Blackout };

// "next", "prev" or "blackout" (exact, case-sensitive); none for anything else.
std::optional<RoomAction> parseRoomAction(std::string_view text);

// The state after `action` in a room of `total` slides (total >= 1): next and prev move the
// slide by one within 1..total, blackout flips the flag; every action bumps `seq`, also when the
// slide is already at an end, so the phone's tap is acknowledged.
RoomState applyRoomAction(RoomState state, std::int64_t total, RoomAction action);

// The slide counts a create request may ask for.
inline constexpr std::int64_t kMinRoomTotal = 1;
inline constexpr std::int64_t kMaxRoomTotal = 10000;

// A room PIN: 6 characters of A-Z and 0-9.
inline constexpr std::size_t kRoomPinLength = 6;
inline constexpr std::string_view kRoomPinAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
bool isRoomPin(std::string_view text);

// A room key: 128 random bits in base64url without padding, 22 characters.
inline constexpr std::size_t kRoomKeyBytes = 16;
inline constexpr std::size_t kRoomKeyLength = 22;

// Keys compared in time that depends on the lengths only, so a wrong key tells nothing of the
// right one through timing.
bool sameRoomKey(std::string_view a, std::string_view b);

// Draws from the kernel's random source (getrandom). None only when the kernel refuses.
std::optional<std::string> drawRoomPin();
// Draws of a PIN that is already live before a create gives up; with 36^6 PINs a second draw is
// already rare.
inline constexpr int kPinDraws = 16;
std::optional<std::string> drawRoomKey();

// base64url (RFC 4648 section 5) without padding.
std::string encodeBase64Url(std::string_view bytes);

}  // namespace lecternix::relay
