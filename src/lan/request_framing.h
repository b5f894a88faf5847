#pragma once

#include <cstddef>
#include <string_view>

namespace lecternix {

// The most bytes a connection reads for one request.
inline constexpr std::size_t kMaxRequestBytes = 16384;

// Whether the bytes read so far from a connection end a request: `maxBytes` or more of them, or
// a complete head (up to the first CRLF CRLF) followed, when the head has a valid Content-Length
// (one decimal value, the same in every such field), by at least that many body bytes.
bool isCompleteRequest(std::string_view bytes, std::size_t maxBytes);

}  // namespace lecternix
