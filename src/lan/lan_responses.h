#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.h"
#include "platform/slides/slide_show.h"

namespace lecternix {

// A whole HTTP/1.1 answer of the LAN server: `status` ("200 OK"), Content-Type `contentType`,
// Content-Length, the CORS, no-store and close headers, then `body`.
std::string httpResponse(std::string_view status, std::string_view contentType,
                         std::string_view body);

// The whole answer to an accepted command: {"ok":true,"cmd":"next","pressed":true}, or
// "pressed":false with "reason"; "window" added when `window` is given, "slide" when `slide` is
// not null (see appendSlideField). Texts are escaped for JSON and bytes that are not UTF-8
// dropped.
std::string commandResponse(Command command, const DispatchOutcome& outcome,
                            const std::optional<std::string>& window, const Slide* slide = nullptr);

// Appends ,"slide":{"number":N,"count":C} to a JSON object's members in `body`, with
// ,"notes":".." inside where the slide has notes; nothing for a null `slide`.
void appendSlideField(std::string& body, const Slide* slide);

}  // namespace lecternix
