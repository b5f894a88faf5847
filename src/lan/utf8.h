#pragma once

#include <string_view>

namespace lecternix {

// True when `bytes` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// UTF-16 surrogates (U+D800..U+DFFF) and nothing above U+10FFFF. The empty text is valid.
bool isValidUtf8(std::string_view bytes);

}  // namespace lecternix
