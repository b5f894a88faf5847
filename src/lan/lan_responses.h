#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.h"

namespace lecternix {

// A whole HTTP/1.1 answer of the LAN server: `status` ("200 OK"), Content-Type `contentType`,
// Content-Length, the CORS, no-store and close headers, then `body`.
std::string httpResponse(std::string_view status, std::string_view contentType,
                         std::string_view body);

// The whole answer to an accepted command: {"ok":true,"cmd":"next","pressed":true}, or
// "pressed":false with "reason"; "window" added when `window` is given. Texts are escaped for
// JSON and bytes that are not UTF-8 dropped.
std::string commandResponse(Command command, const DispatchOutcome& outcome,
                            const std::optional<std::string>& window);

}  // namespace lecternix
