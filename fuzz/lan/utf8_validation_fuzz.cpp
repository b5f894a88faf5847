// Any bytes through the connection layer's UTF-8 check, compared with a straightforward
// decoder written from the definition of well-formed UTF-8 (Unicode table 3-7).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "lan/utf8.h"

namespace {

// Each round takes one whole sequence: the lead byte fixes the length and the top bits of the code
// point, and every following byte adds six bits. Empty input is well formed.
bool wellFormed(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        const std::uint8_t lead = bytes[i];
        std::size_t length = 0;
        std::uint32_t point = 0;
        if (lead < 0x80) {
            length = 1;
            point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = lead & 0x07u;
        } else {
            // Reached by stray continuation bytes, by C0 and C1, which could only start overlong
            // forms, and by F5 and above.
            return false;
        }
        // Must come before the loop below, which reads up to bytes[i + length - 1]. The
        // subtraction cannot wrap because i < size.
        if (size - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0u) != 0x80u) return false;
            point = (point << 6) | (bytes[i + k] & 0x3Fu);
        }
        // Indexed by sequence length, so overlong forms fail: E0 80 80 decodes to 0, below 0x800.
        // F4 90 80 80 decodes to 0x110000 and fails the upper bound instead.
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // Compares the verdicts in both directions, so accepting malformed bytes and rejecting good
    // ones both count as failures.
    lecternix::fuzz::require(lecternix::isValidUtf8(bytes) == wellFormed(data, size),
                             "agrees with the reference decoder");
    return 0;
}
