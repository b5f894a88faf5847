/*
 * Builds the LAN server's answers as strings. `commandResponse` puts its JSON together from fixed
 * fragments, lets `appendSlideField` add the slide, and passes the body to `httpResponse`, which
 * sets the status line and headers before it. Free texts go through `appendJsonString`, which also
 * writes their quotes.
 */
#include "lan/lan_responses.h"

#include "lan/utf8.h"

namespace lecternix {

std::string httpResponse(std::string_view status, std::string_view contentType,
                         std::string_view body) {
    constexpr std::string_view kStatusStart = "HTTP/1.1 ";
    constexpr std::string_view kContentType = "\r\nContent-Type: ";
    constexpr std::string_view kContentLength = "\r\nContent-Length: ";
    constexpr std::string_view kFixedHeaders =
        "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: "
        "close\r\n\r\n";
    // Content-Length counts bytes, as `size()` does: a two-byte UTF-8 character adds 2.
    const std::string length = std::to_string(body.size());
    // One allocation for the whole answer instead of one each time it outgrows its buffer.
    std::string response;
    response.reserve(kStatusStart.size() + status.size() + kContentType.size() +
                     contentType.size() + kContentLength.size() + length.size() +
                     kFixedHeaders.size() + body.size());
    response += kStatusStart;
    response += status;
    response += kContentType;
    response += contentType;
    response += kContentLength;
    response += length;
    response += kFixedHeaders;
    response += body;
    return response;
}

void appendSlideField(std::string& body, const Slide* slide) {
    if (slide == nullptr) return;
    // Starts with a comma, so the object needs a member before it; slide 3 of 12 without notes
    // gives ,"slide":{"number":3,"count":12}.
    body += R"(,"slide":{"number":)";
    body += std::to_string(slide->number);
    body += R"(,"count":)";
    body += std::to_string(slide->count);
    if (slide->notes) {
        body += R"(,"notes":)";
        appendJsonString(body, *slide->notes);
    }
    body += '}';
}

std::string commandResponse(Command command, const DispatchOutcome& outcome,
                            const std::optional<std::string>& window, const Slide* slide) {
    std::string body = R"({"ok":true,"cmd":")";
    body += commandName(command);
    // Both fragments first close the quote of the command's name; the second stops where the
    // reason's text must follow.
    body += outcome.pressed ? R"(","pressed":true)" : R"(","pressed":false,"reason":)";
    if (!outcome.pressed) appendJsonString(body, outcome.reason);
    if (window) {
        body += R"(,"window":)";
        appendJsonString(body, *window);
    }
    appendSlideField(body, slide);
    body += '}';
    // A command that was not pressed also answers 200; "pressed" tells the two apart.
    return httpResponse("200 OK", "application/json", body);
}

}  // namespace lecternix
