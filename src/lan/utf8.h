#pragma once

#include <string_view>

namespace lecternix {

// True when `bytes` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, and no sequence cut short at the end. The empty text
// is valid. Pure; safe on any thread.
bool isValidUtf8(std::string_view bytes);

}  // namespace lecternix
