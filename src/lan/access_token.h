#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lecternix {

// The 31 token characters: a to z without i, l and o, then 2 to 9.
inline constexpr std::string_view kTokenAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t kTokenLength = 8;

// Returns 64 uniformly random bits on each call.
using RandomWordSource = std::function<std::uint64_t()>;

// An index in [0, n), uniform when the words are, by multiply-and-reject: the upper half of the
// 128-bit product word × n, taking further words only while the lower half is below
// (2^64 − n) mod n. `n` must be at least 1.
std::uint64_t drawUniformIndex(std::uint64_t n, const RandomWordSource& nextWord);

// A token of kTokenLength characters of kTokenAlphabet, each drawn with drawUniformIndex.
std::string drawAccessToken(const RandomWordSource& nextWord);

// A token of kTokenLength characters of kTokenAlphabet from secureRandomWord.
std::string drawAccessToken();

// 64 bits from getrandom(2), blocking until the kernel's pool is ready. Aborts the process if
// the kernel has no such call, since no token would then be safe to hand out.
std::uint64_t secureRandomWord();

}  // namespace lecternix
