#pragma once

#include <string>
#include <string_view>

namespace lecternix {

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// UTF-16 surrogates (U+D800..U+DFFF) and nothing above U+10FFFF. The empty text is valid.
bool isValidUtf8(std::string_view bytes);

// Appends `text` to `out` as a JSON string, quotes included: `"` and `\` escaped, control
// characters (U+0000..U+001F, U+007F) written as \u00XX, and every byte that does not belong to
// a well-formed UTF-8 sequence dropped, so the result is always valid JSON.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace lecternix
