/*
 * Checks two string helpers with tables of inputs and expected results, tracing each case so that
 * a failure shows its text. A final check on trimmed compares addresses instead of contents.
 */
#include "text/text_checks.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

using namespace std::string_view_literals;

TEST(Trimmed, DropsSpacesAndTabsAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    for (const Case& c : {
             Case{"", ""},
             Case{" \t ", ""},
             Case{"42", "42"},
             Case{"\t 42 \t", "42"},
             Case{" a b ", "a b"},
             Case{"\r\n42\r\n", "\r\n42\r\n"},  // line breaks are the caller's to split on
             Case{" \v42", "\v42"},
         }) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(trimmed(c.text), c.expected);
    }
    const std::string_view text = "  inside  ";
    // Two leading spaces are dropped, so the result must start at offset 2 of the same storage; an
    // equal string elsewhere would fail.
    EXPECT_EQ(trimmed(text).data(), text.data() + 2) << "a view into the text, not a copy";
}

TEST(EqualsInConstantTime, TrueOnlyForTheSameBytes) {
    struct Case {
        std::string_view guess;
        std::string_view secret;
        bool equal;
    };
    // The sv suffix keeps all 4 bytes of the literals with an embedded NUL. Without it both would
    // end at "ab" and compare equal, hiding the differing last byte.
    for (const Case& c : {
             Case{"", "", true}, Case{"abc123", "abc123", true}, Case{"abc124", "abc123", false},
             Case{"Abc123", "abc123", false}, Case{"abc12", "abc123", false},
             Case{"abc1234", "abc123", false}, Case{"", "abc123", false},
             Case{"ab\0c"sv, "ab\0d"sv, false}, Case{"ab\0c"sv, "ab\0c"sv, true},
             Case{"\xff", "\x7f", false},  // the high bit counts
         }) {
        SCOPED_TRACE(std::string(c.guess) + " / " + std::string(c.secret));
        EXPECT_EQ(equalsInConstantTime(c.guess, c.secret), c.equal);
    }
}

}  // namespace
}  // namespace lecternix
