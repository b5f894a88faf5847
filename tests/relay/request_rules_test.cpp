/*
 * Checks three text rules for incoming requests against tables of inputs and expected results: the
 * one form of an origin, the path and query taken from a request target, and which transfer coding
 * may be read. Each test runs its table through one function. In the first two tables an expected
 * nullopt means that the input is refused. The tests share no state, so a new case is one more
 * row.
 */
#include "relay/request_rules.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace lecternix::relay {
namespace {

// Scheme and host become lower case, and a port is dropped when it is empty or the scheme's
// default. So 443 goes from https but stays on http, and 08443 becomes 8443. Ports must lie in 1
// to 65535; a path, even a lone slash, a query or a user name refuses the whole origin.
TEST(RequestRules, OriginsHaveOneForm) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://relay.example.org", "https://relay.example.org"},
        {"https://Relay.Example.org:443", "https://relay.example.org"},
        {"HTTPS://RELAY.EXAMPLE.ORG", "https://relay.example.org"},
        {"https://relay.example.org:8443", "https://relay.example.org:8443"},
        {"https://relay.example.org:08443", "https://relay.example.org:8443"},
        {"https://relay.example.org:80", "https://relay.example.org:80"},
        {"http://127.0.0.1:80", "http://127.0.0.1"},
        {"http://127.0.0.1:443", "http://127.0.0.1:443"},
        {"http://[::1]:8800", "http://[::1]:8800"},
        {"http://[FD00::A]:80", "http://[fd00::a]"},
        {"https://relay.example.org:", "https://relay.example.org"},
        {"https://relay.example.org/", std::nullopt},
        {"https://relay.example.org/path", std::nullopt},
        {"https://relay.example.org?x", std::nullopt},
        {"https://user@relay.example.org", std::nullopt},
        {"https://relay.example.org:0", std::nullopt},
        {"https://relay.example.org:65536", std::nullopt},
        {"https://relay.example.org:44x", std::nullopt},
        {"https://", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[::1]x", std::nullopt},
        {"ftp://relay.example.org", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, normalized] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(normalizedOrigin(text), normalized);
    }
}

// Scheme and host are cut off and the rest is kept as it stands. A target without a path gets a
// slash, so a bare ?room= query becomes /?room=. An empty host, the asterisk form and host:port
// alone give no path and are refused.
TEST(RequestRules, AbsoluteFormTargetsAreReadAsTheirPathAndQuery) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/api/room?room=AB12CD", "/api/room?room=AB12CD"},
        {"/", "/"},
        {"http://relay.example.org/healthz", "/healthz"},
        {"HTTP://relay.example.org:8800/api/room?room=AB12CD", "/api/room?room=AB12CD"},
        {"https://[::1]:8800/", "/"},
        {"http://relay.example.org", "/"},
        {"http://relay.example.org?room=AB12CD", "/?room=AB12CD"},
        {"http:///healthz", std::nullopt},
        {"*", std::nullopt},
        {"relay.example.org:443", std::nullopt},
        {"ftp://relay.example.org/x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [target, originForm] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(originFormTarget(target), originForm);
    }
}

// An absent header is accepted, but an empty one is not. Case and surrounding spaces do not
// matter, while a list is refused even when chunked comes last in it.
TEST(RequestRules, OnlyChunkedAloneIsATransferEncodingToRead) {
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {std::nullopt, true},
        {"chunked", true},
        {"Chunked", true},
        {" chunked ", true},
        {"xchunked", false},
        {"chunked, identity", false},
        {"identity, chunked", false},
        {"gzip, chunked", false},
        {"chunked, chunked", false},
        {"identity", false},
        {"", false},
    };
    for (const auto& [coding, accepted] : cases) {
        SCOPED_TRACE(coding.value_or("(none)"));
        EXPECT_EQ(acceptedTransferEncoding(coding), accepted);
    }
}

}  // namespace
}  // namespace lecternix::relay
