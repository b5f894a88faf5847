/*
 * Checks from a table of byte strings when a buffer counts as a whole request. Each row is passed
 * to the function with the same size limit, and the trace names the row that fails.
 */
#include "lan/request_framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

TEST(RequestFraming, ARequestEndsWithItsHeadOrWithTheBodyItsContentLengthAnnounces) {
    // Small enough for rows to reach: 128 bytes without a head are complete, 127 are not.
    constexpr std::size_t kMax = 128;
    const std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        bool complete;
    };
    // An invalid length counts as no length, so those rows end with the head and expect true. Rows
    // meant to show that a length was read therefore leave the body short: "content-LENGTH:\t 3 "
    // with "ab" has two of three bytes and expects false, where an ignored field would give true.
    const std::vector<Case> cases{
        {"nothing yet", "", false},
        {"request line only", "GET / HTTP/1.1\r\n", false},
        {"head without a length", "GET / HTTP/1.1\r\n\r\n", true},
        {"blank line not yet whole", "GET / HTTP/1.1\r\n\r", false},
        {"bare line feeds do not end a head", "GET / HTTP/1.1\n\n", false},
        {"body still missing", head + "Content-Length: 4\r\n\r\nab", false},
        {"body complete", head + "Content-Length: 4\r\n\r\nabcd", true},
        {"more than announced", head + "Content-Length: 2\r\n\r\nabcd", true},
        {"zero length", head + "Content-Length: 0\r\n\r\n", true},
        {"name in any case, blanks around the value", head + "content-LENGTH:\t 3 \r\n\r\nab",
         false},
        {"two equal lengths", head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nab", false},
        {"two different lengths: none valid",
         head + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", true},
        {"not a number: none valid", head + "Content-Length: abc\r\n\r\n", true},
        {"a sign: none valid", head + "Content-Length: +3\r\n\r\n", true},
        {"a list: none valid", head + "Content-Length: 3, 3\r\n\r\n", true},
        {"empty value: none valid", head + "Content-Length:\r\n\r\n", true},
        {"too large for any integer: none valid",
         head + "Content-Length: 99999999999999999999999\r\n\r\n", true},
        {"in the body, not the head", "GET / HTTP/1.1\r\n\r\nContent-Length: 9\r\n", true},
        {"length past the limit: the limit ends it",
         head + "Content-Length: 1000\r\n\r\n" + std::string(kMax, 'x'), true},
        {"the limit without a head", std::string(kMax, 'x'), true},
        {"one short of the limit without a head", std::string(kMax - 1, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isCompleteRequest(c.bytes, kMax), c.complete);
    }
}

}  // namespace
}  // namespace lecternix
