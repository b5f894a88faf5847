#include "relay/room_rules.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>
#include <cerrno>
#include <cstddef>

#include "text/text_checks.h"

namespace lecternix::relay {

namespace {

// Fills `bytes` from the kernel's random source, retrying after signals.
bool fillRandom(unsigned char* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = getrandom(bytes + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

std::optional<RoomAction> parseRoomAction(std::string_view text) {
    if (text == "next") return RoomAction::Next;
    if (text == "prev") return RoomAction::Prev;
    if (text == "blackout") return RoomAction::Blackout;
    return std::nullopt;
}

RoomState applyRoomAction(RoomState state, std::int64_t total, RoomAction action) {
    const std::int64_t last = std::max<std::int64_t>(total, 1);
    state.slide = std::clamp<std::int64_t>(state.slide, 1, last);
    switch (action) {
        case RoomAction::Next:
            if (state.slide < last) ++state.slide;
            break;
        case RoomAction::Prev:
            if (state.slide > 1) --state.slide;
            break;
        case RoomAction::Blackout:
            state.blackout = !state.blackout;
            break;
    }
    ++state.seq;
    return state;
}

bool isRoomPin(std::string_view text) {
    return text.size() == kRoomPinLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool sameRoomKey(std::string_view a, std::string_view b) { return equalsInConstantTime(a, b); }

std::optional<std::string> drawRoomPin() {
    // Bytes of 252 and above are dropped so that every character is equally likely
    // (252 = 7 * 36).
    constexpr unsigned kUsable = 252;
    std::string pin;
    std::array<unsigned char, 16> bytes{};
    while (pin.size() < kRoomPinLength) {
        if (!fillRandom(bytes.data(), bytes.size())) return std::nullopt;
        for (unsigned char byte : bytes) {
            if (byte >= kUsable || pin.size() == kRoomPinLength) continue;
            pin.push_back(kRoomPinAlphabet[byte % kRoomPinAlphabet.size()]);
        }
    }
    return pin;
}

std::optional<std::string> drawRoomKey() {
    std::array<unsigned char, kRoomKeyBytes> bytes{};
    if (!fillRandom(bytes.data(), bytes.size())) return std::nullopt;
    return encodeBase64Url(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string encodeBase64Url(std::string_view bytes) {
    using Encoder = boost::archive::iterators::base64_from_binary<
        boost::archive::iterators::transform_width<std::string_view::const_iterator, 6, 8>>;
    std::string text(Encoder(bytes.begin()), Encoder(bytes.end()));
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    return text;
}

}  // namespace lecternix::relay
