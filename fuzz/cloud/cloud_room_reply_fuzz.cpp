// Any bytes as a create reply: parsing never throws or crashes, is deterministic, and a room
// taken without a pairing link of its own gets the default link of the relay base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/cloud_protocol.h"
#include "fuzz_check.h"

namespace {
constexpr std::string_view kBase = "https://relay.example:8443";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lecternix::fuzz::require;
    const std::optional<std::string> body(std::string(reinterpret_cast<const char*>(data), size));
    const auto room = lecternix::parseCloudRoomReply(body, kBase);
    require(room == lecternix::parseCloudRoomReply(body, kBase), "same reply, same result");
    if (!room) return 0;
    if (body->find("pairUrl") == std::string::npos && body->find('\\') == std::string::npos) {
        // With no key that could spell "pairUrl", the link is the default one.
        require(room->pairUrl == lecternix::defaultCloudPairUrl(kBase, room->pin),
                "default link without pairUrl");
    }
    return 0;
}
