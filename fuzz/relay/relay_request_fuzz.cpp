// Any bytes as a relay request (method, target, Origin and X-Forwarded-For headers, body),
// handled over a memory store: the handler answers exactly once (a held request at the latest
// when its timers have fired), with a known status, and every 200 from the room API is a
// reply the receiver's parsers accept.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "cloud/cloud_protocol.h"
#include "fuzz_check.h"
#include "manual_timers.h"
#include "relay/memory_room_store.h"
#include "relay/relay_handler.h"

namespace {

using namespace lecternix::relay;

constexpr char kOrigin[] = "https://relay.example.org";

// The input's pieces, separated by line feeds: method, target, origin, forwarded-for, body.
std::string_view nextPiece(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return piece;
}

struct Rig {
    Rig() {
        // Limits high enough that the fuzzer reaches past them.
        limits.createsPerWindow = std::numeric_limits<std::int64_t>::max();
        limits.missesPerWindow = std::numeric_limits<std::int64_t>::max();
    }
    RelayLimits limits;
    MemoryRoomStore store{limits};
    lecternix::relay::test::ManualTimers timers;
    RelayHandler handler{
        {kOrigin, "http://127.0.0.1:8800", {*AddressRange::parse("127.0.0.0/8")}, 60},
        store,
        timers};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using lecternix::fuzz::require;
    static Rig rig;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    RelayRequest request;
    request.method = std::string(nextPiece(rest));
    request.target = std::string(nextPiece(rest));
    const std::string_view origin = nextPiece(rest);
    if (!origin.empty()) request.origin = std::string(origin);
    const std::string_view forwarded = nextPiece(rest);
    if (!forwarded.empty()) request.forwardedFor = std::string(forwarded);
    request.peer = "127.0.0.1";
    request.body = std::string(rest);

    int answers = 0;
    RelayResponse response;
    rig.handler.handle(request, [&](RelayResponse r) {
        ++answers;
        response = std::move(r);
    });
    if (answers == 0) rig.timers.advance(std::chrono::seconds(30));
    require(answers == 1, "exactly one answer, at the latest when the wait is over");
    require(rig.handler.heldRequests() == 0, "nothing held after the answer");
    switch (response.status) {
        case 200:
        case 400:
        case 403:
        case 404:
        case 405:
        case 429:
            break;
        default:
            require(false, "a known status");
    }
    const bool api = request.target.rfind("/api/room", 0) == 0;
    if (response.status == 200 && api) {
        const bool created = lecternix::parseCloudRoomReply(response.body, kOrigin).has_value();
        const bool state = lecternix::parseCloudStateReply(response.body).has_value();
        const bool reported = response.body == R"({"ok":true})";
        require(created || state || reported,
                "a 200 from the room API is a reply the receiver reads");
    }
    if (response.status == 403) require(request.origin.has_value(), "403 only for an Origin");
    return 0;
}
