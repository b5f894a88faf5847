#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lecternix::relay {

// An origin ("scheme://host[:port]", http or https) in the one form compared everywhere: scheme
// and host lower-cased, the scheme's default port (80, 443) dropped, any other port in plain
// decimal. "HTTPS://Relay.Example.org:443" becomes "https://relay.example.org". None when `text`
// is not such an origin (a path, query, user name or a port outside 1..65535 included).
std::optional<std::string> normalizedOrigin(std::string_view text);

// A request target in origin form (path and query): an origin-form target unchanged, an
// absolute-form one ("http://host/healthz?x") without its scheme and authority ("/healthz?x",
// "/" when it has no path). None for anything else (authority or asterisk form, other schemes).
std::optional<std::string> originFormTarget(std::string_view target);

// True when a request's Transfer-Encoding (every field joined with commas) may be read: absent,
// or exactly the one coding "chunked" (in any letter case). Any other coding, or chunked with
// others, leaves the body's length unknown, and the request must be refused and the connection
// closed, or the body would be read as a request of its own.
bool acceptedTransferEncoding(std::optional<std::string_view> transferEncoding);

}  // namespace lecternix::relay
