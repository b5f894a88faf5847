// Any bytes as typed PIN text: never a crash, and an accepted PIN is valid UTF-8, already in its
// normal form (normalizing it again gives it back) and has no white space at either end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "cloud/room_pin.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lecternix::fuzz::require;
    const std::string_view typed(reinterpret_cast<const char*>(data), size);
    const auto pin = lecternix::normalizeRoomPin(typed);
    if (!pin) return 0;
    require(!pin->empty(), "an accepted PIN is never empty");
    const icu::UnicodeString decoded = icu::UnicodeString::fromUTF8(*pin);
    std::string reencoded;
    decoded.toUTF8String(reencoded);
    require(reencoded == *pin, "an accepted PIN is valid UTF-8");
    require(!u_isUWhiteSpace(decoded.char32At(0)) &&
                !u_isUWhiteSpace(decoded.char32At(decoded.moveIndex32(decoded.length(), -1))),
            "no white space at either end");
    require(lecternix::normalizeRoomPin(*pin) == pin, "normalizing twice changes nothing");
    return 0;
}
