#include "cloud/room_pin.h"

#include <cstdint>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace lecternix {

namespace {

// Drops leading and trailing code points with the Unicode White_Space property: spaces, tabs,
// line feeds, carriage returns, NEL, line and paragraph separators.
icu::UnicodeString trimmed(const icu::UnicodeString& text) {
    int32_t begin = 0;
    int32_t end = text.length();
    while (begin < end && u_isUWhiteSpace(text.char32At(begin))) {
        begin = text.moveIndex32(begin, 1);
    }
    while (end > begin) {
        const int32_t previous = text.moveIndex32(end, -1);
        if (!u_isUWhiteSpace(text.char32At(previous))) break;
        end = previous;
    }
    return icu::UnicodeString(text, begin, end - begin);
}

// Counts grapheme clusters; none when ICU cannot make a break iterator.
std::optional<std::size_t> graphemeCount(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !breaks) return std::nullopt;
    breaks->setText(text);
    std::size_t count = 0;
    for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE; at = breaks->next()) {
        ++count;
    }
    return count;
}

}  // namespace

std::optional<std::string> normalizeRoomPin(std::string_view typed) {
    if (typed.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    icu::UnicodeString pin = trimmed(icu::UnicodeString::fromUTF8(
        icu::StringPiece(typed.data(), static_cast<int32_t>(typed.size()))));
    pin.toUpper(icu::Locale::getRoot());
    if (graphemeCount(pin) != kRoomPinLength) return std::nullopt;
    std::string utf8;
    pin.toUTF8String(utf8);
    return utf8;
}

}  // namespace lecternix
