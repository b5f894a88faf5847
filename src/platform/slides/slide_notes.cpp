#include "platform/slides/slide_notes.h"

#include <cstdint>

namespace lecternix {

namespace {

// The length of the UTF-8 sequence at `text[at]` (1 to 4), or 0 when it is not a valid one
// (overlong forms, surrogates and values beyond U+10FFFF included).
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0;
    }
    return length;
}

}  // namespace

std::string cleanSlideNotes(std::string_view notes) {
    std::string text;
    text.reserve(std::min(notes.size(), kMaxSlideNotesBytes));
    std::size_t at = 0;
    while (at < notes.size()) {
        const std::size_t length = sequenceLength(notes, at);
        if (length == 0) {
            ++at;
            continue;
        }
        const std::string_view character = notes.substr(at, length);
        at += length;
        if (length == 1) {
            const char c = character[0];
            if (c == '\r') {
                if (at < notes.size() && notes[at] == '\n') continue;  // CR LF: the LF follows
                if (text.size() + 1 > kMaxSlideNotesBytes) break;
                text += '\n';
                continue;
            }
            const bool control = static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
            if (control && c != '\n' && c != '\t') continue;
        }
        if (text.size() + length > kMaxSlideNotesBytes) break;
        text += character;
    }
    return text;
}

}  // namespace lecternix
