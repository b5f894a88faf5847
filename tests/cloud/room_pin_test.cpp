/*
 * Feeds typed text to normalizeRoomPin and compares the result with the expected PIN, or with
 * nullopt where the text must be refused. The rows pin down that six characters are required,
 * counted after trimming and upper-casing.
 */
#include "cloud/room_pin.h"

#include <gtest/gtest.h>

namespace lecternix {
namespace {

TEST(RoomPin, TrimsUpperCasesAndCountsUserPerceivedCharacters) {
    struct Case {
        const char* name;
        const char* typed;
        std::optional<std::string> expected;
    };
    // Characters are neither bytes nor code points: the emoji row is 13 bytes and 7 code points,
    // yet counts as 6. Literals are split after a hex escape because "\xA0abcdef" would read the
    // letters a to f as more hex digits.
    const Case cases[] = {
        {"already upper case", "AB12CD", "AB12CD"},
        {"lower case with spaces and a line break", "  ab12cd\n", "AB12CD"},
        {"tabs, CR LF", "\t\tq7w8e9\r\n", "Q7W8E9"},
        {"no-break space, line and paragraph separators",
         "\xC2\xA0"
         "abcdef"
         "\xE2\x80\xA8\xE2\x80\xA9",
         "ABCDEF"},
        {"ideographic space",
         "\xE3\x80\x80"
         "abcdef",
         "ABCDEF"},
        {"inner space kept", "ab cd1", "AB CD1"},
        {"punctuation accepted", "a-b.c!", "A-B.C!"},
        {"sharp s becomes SS: 5 typed, 6 after",
         "\xC3\x9F"
         "abcd",
         "SSABCD"},
        {"sharp s makes 6 typed into 7",
         "\xC3\x9F"
         "abcde",
         std::nullopt},
        {"combining accent counted once",
         "e\xCC\x81"
         "abcde",
         "E\xCC\x81"
         "ABCDE"},
        {"precomposed letter",
         "\xC3\xA9"
         "abcde",
         "\xC3\x89"
         "ABCDE"},
        {"dotless i stays Turkish-free", "iiiiii", "IIIIII"},
        {"emoji with modifier is one character",
         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
         "abcde",
         "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"
         "ABCDE"},
        {"5 characters", "abcde", std::nullopt},
        {"7 characters", "abcdefg", std::nullopt},
        {"5 after trimming", "  abcde  ", std::nullopt},
        {"empty", "", std::nullopt},
        {"only white space", " \t\n ", std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, as the loop goes on after a mismatch.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizeRoomPin(c.typed), c.expected);
    }
}

}  // namespace
}  // namespace lecternix
