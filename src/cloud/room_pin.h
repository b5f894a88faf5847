#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix {

// Length of a room PIN in user-perceived characters.
inline constexpr std::size_t kRoomPinLength = 6;

// The PIN the user typed, as UTF-8: Unicode white space and line breaks trimmed at both ends,
// upper-cased by the full locale-independent mapping (so "ß" becomes "SS"), and accepted only
// when that is exactly 6 grapheme clusters long. None otherwise. Never throws.
std::optional<std::string> normalizeRoomPin(std::string_view typed);

}  // namespace lecternix
