#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lecternix {

// Notes are cut to this many bytes (on a character's boundary): a phone shows a screenful.
inline constexpr std::size_t kMaxSlideNotesBytes = 4096;

// `notes` as a program gave them, made plain text for the phone: bytes that are not UTF-8 and
// control characters other than line breaks and tabs are dropped, CR LF and CR become LF, and
// the text is cut to kMaxSlideNotesBytes. Markup stays as the characters it is made of: the
// phone shows notes as text, never as markup.
std::string cleanSlideNotes(std::string_view notes);

}  // namespace lecternix
