#include "lan/access_token.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lan/lan_http_server.h"
#include "support/fakes.h"

namespace lecternix {
namespace {

constexpr std::uint64_t kMaxWord = std::numeric_limits<std::uint64_t>::max();

// Hands out the given words in order and counts how many were taken.
class ScriptedWords {
public:
    explicit ScriptedWords(std::vector<std::uint64_t> words) : words_(std::move(words)) {}

    RandomWordSource source() {
        // Running out throws, so a draw that never stops fails the test instead of hanging it.
        return [this] {
            if (taken_ == words_.size()) throw std::out_of_range("more words taken than scripted");
            return words_[taken_++];
        };
    }
    std::size_t taken() const { return taken_; }

private:
    std::vector<std::uint64_t> words_;
    std::size_t taken_ = 0;
};

// A word from the middle of the range that maps to index i of 31: far from every rejection.
std::uint64_t middleWordFor(std::uint64_t i) { return kMaxWord / 31 * i + kMaxWord / 62; }

TEST(UniformIndex, RejectsExactlyTheWordsWhoseLowProductIsBelowTheThreshold) {
    // For n = 31 the threshold is (2^64 - 31) mod 31 = 16. A word r is rejected exactly when
    // r * 31 mod 2^64 is below 16; 0x0842108421084211 * 31 = 2^64 + 15 and
    // 0xF7BDEF7BDEF7BDF0 * 31 = 30 * 2^64 + 16.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> words;
        std::uint64_t index;
        std::size_t taken;
    };
    const Case cases[] = {
        {"zero is rejected", {0, middleWordFor(7)}, 7, 2},
        {"low 15 is rejected", {0x0842108421084211, middleWordFor(3)}, 3, 2},
        {"low 16 is kept though below n", {0xF7BDEF7BDEF7BDF0}, 30, 1},
        {"rejections repeat until a word is kept", {0, 0, 0x0842108421084211, kMaxWord}, 30, 4},
        {"the largest word gives the last index", {kMaxWord}, 30, 1},
        {"half the range gives the middle index", {std::uint64_t{1} << 63}, 15, 1},
        {"one gives index zero", {1}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedWords words(c.words);
        EXPECT_EQ(drawUniformIndex(31, words.source()), c.index);
        EXPECT_EQ(words.taken(), c.taken);
    }
}

TEST(UniformIndex, StaysBelowNForEveryN) {
    for (std::uint64_t n : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{31},
                            std::uint64_t{1000003}, kMaxWord}) {
        SCOPED_TRACE(n);
        for (std::uint64_t word :
             {std::uint64_t{1}, std::uint64_t{12345}, kMaxWord / 2, kMaxWord - 1, kMaxWord}) {
            ScriptedWords words({word, kMaxWord, kMaxWord});
            EXPECT_LT(drawUniformIndex(n, words.source()), n);
        }
    }
}

TEST(AccessToken, MapsIndexesOntoTheAlphabetInOrder) {
    std::vector<std::uint64_t> script;
    for (std::uint64_t i = 0; i < 32; ++i) script.push_back(middleWordFor(i % 31));
    ScriptedWords words(script);
    std::string drawn;
    for (int t = 0; t < 4; ++t) drawn += drawAccessToken(words.source());
    EXPECT_EQ(drawn, "abcdefghjkmnpqrstuvwxyz23456789a");
}

TEST(AccessToken, EveryTokenIsEightAlphabetCharacters) {
    for (int i = 0; i < 2000; ++i) {
        const std::string token = drawAccessToken();
        ASSERT_EQ(token.size(), 8u) << token;
        ASSERT_EQ(token.find_first_not_of(kTokenAlphabet), std::string::npos) << token;
        ASSERT_EQ(token.find_first_of("ilo01ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos)
            << token;
    }
}

TEST(AccessToken, EachServerDrawsItsOwnTokenAndStartsUnbound) {
    testing::ManualExecutor executor;
    testing::FakeTrust trust;
    const auto first = std::make_shared<LanHttpServer>(executor, trust);
    const auto second = std::make_shared<LanHttpServer>(executor, trust);
    // Two equal draws have probability 31^-8, about 1e-12.
    EXPECT_NE(first->token(), second->token());
    EXPECT_EQ(first->token().size(), 8u);
    EXPECT_EQ(first->port(), 8788);
    EXPECT_FALSE(first->onCommand());
}

// Pearson's statistic for counts against equal expectation.
double chiSquare(const std::array<std::uint64_t, 31>& counts, double total) {
    const double expected = total / 31.0;
    double statistic = 0;
    for (std::uint64_t count : counts) {
        const double d = static_cast<double>(count) - expected;
        statistic += d * d / expected;
    }
    return statistic;
}

TEST(AccessToken, NoCharacterIsFavouredOverallOrAtAnyPosition) {
    // 40000 tokens: about 10300 draws per character overall and 1290 per character at each
    // position. Nine statistics with 30 degrees of freedom are checked against 95; each exceeds
    // it by chance with probability about 1.1e-8, so a false alarm is below 1e-7 in all. A
    // byte-modulo draw (8 characters 12.5 % too likely) scores above 400 overall.
    constexpr int kTokens = 40000;
    constexpr double kLimit = 95.0;
    std::array<std::uint64_t, 31> overall{};
    std::array<std::array<std::uint64_t, 31>, kTokenLength> atPosition{};
    for (int i = 0; i < kTokens; ++i) {
        const std::string token = drawAccessToken();
        ASSERT_EQ(token.size(), kTokenLength);
        for (std::size_t p = 0; p < kTokenLength; ++p) {
            const std::size_t index = kTokenAlphabet.find(token[p]);
            ASSERT_NE(index, std::string_view::npos) << token;
            ++overall[index];
            ++atPosition[p][index];
        }
    }
    EXPECT_LT(chiSquare(overall, kTokens * static_cast<double>(kTokenLength)), kLimit);
    for (std::size_t p = 0; p < kTokenLength; ++p) {
        SCOPED_TRACE("position " + std::to_string(p));
        EXPECT_LT(chiSquare(atPosition[p], kTokens), kLimit);
    }
}

}  // namespace
}  // namespace lecternix
