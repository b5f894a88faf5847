/*
 * Byte-wise text helpers that allocate nothing: one narrows a view from both ends, the other
 * compares two strings.
 */
#include "text/text_checks.h"

#include <cstddef>

namespace lecternix {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool equalsInConstantTime(std::string_view guess, std::string_view secret) {
    if (guess.size() != secret.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i) {
        // OR keeps every bit that ever differed, so a later matching byte cannot hide an earlier
        // mismatch.
        difference |= static_cast<unsigned char>(guess[i] ^ secret[i]);
    }
    return difference == 0;
}

}  // namespace lecternix
