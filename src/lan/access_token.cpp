/*
 * Draws access tokens by mapping random 64-bit words to characters of a fixed alphabet. Each
 * character takes one word, or more when a word is rejected as biased. The word source is a
 * parameter, so a fixed sequence of words gives a repeatable token.
 */
#include "lan/access_token.h"

#include <sys/random.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lecternix {

namespace {

__extension__ using Uint128 = unsigned __int128;

}  // namespace

std::uint64_t drawUniformIndex(std::uint64_t n, const RandomWordSource& nextWord) {
    assert(n >= 1);
    Uint128 product = static_cast<Uint128>(nextWord()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        // Unsigned wrap makes 0 - n equal 2^64 - n. For n = 31 the threshold is 16, so low halves
        // 0 to 15 are redrawn. It is below n, so the outer test skips this division for most
        // words.
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            product = static_cast<Uint128>(nextWord()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

std::string drawAccessToken(const RandomWordSource& nextWord) {
    std::string token;
    token.reserve(kTokenLength);
    for (std::size_t i = 0; i < kTokenLength; ++i) {
        token += kTokenAlphabet[drawUniformIndex(kTokenAlphabet.size(), nextWord)];
    }
    return token;
}

std::uint64_t secureRandomWord() {
    unsigned char bytes[sizeof(std::uint64_t)];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // May fill only part of the buffer, so each pass asks for the rest.
        const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            std::abort();
        }
    }
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

std::string drawAccessToken() { return drawAccessToken(secureRandomWord); }

}  // namespace lecternix
