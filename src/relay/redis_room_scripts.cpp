/*
 * Puts together the text of the Lua scripts from embedded pieces. Each script is the shared
 * constants followed by its pieces in order, and the constants come from the C++ room rules, so
 * both sides work with the same values.
 */
#include "relay/redis_room_scripts.h"

#include <initializer_list>
#include <string_view>

#include "relay/room_rules.h"

namespace lecternix::relay {

namespace resources {
// Embedded from src/relay/scripts at build time.
extern const std::string_view kPreludeLua;
extern const std::string_view kOpenRoomLua;
extern const std::string_view kRoomHeadLua;
extern const std::string_view kCreateLua;
extern const std::string_view kReadLua;
extern const std::string_view kCommandLua;
extern const std::string_view kOutcomeLua;
extern const std::string_view kKeysLua;
extern const std::string_view kCountLua;
}  // namespace resources

namespace {

// The constants prelude.lua names, from the rules the memory store keeps too.
std::string constants() {
    // LATE is written as appendOutcomeArgs writes an outcome that was not pressed, "0" and then
    // the reason. The reason stands in single quotes, so it must not contain one, nor a backslash
    // or a line break.
    return "local LOG = " + std::to_string(kRoomLogCommands) +
           "\nlocal TEXT = " + std::to_string(kMaxRoomLogTextBytes) +
           "\nlocal TRIP = " + std::to_string(kAcknowledgementTrip.count()) + "\nlocal LATE = '0" +
           std::string(kLateReason) + "'\n";
}

std::string script(std::initializer_list<std::string_view> parts) {
    // The constants come first because a Lua local is visible only to the text after it. The
    // pieces are joined with nothing between them, so the order given is the order in which they
    // run.
    std::string text = constants();
    for (const std::string_view part : parts) text += part;
    return text;
}

}  // namespace

std::string redisCounterScript() { return script({resources::kPreludeLua, resources::kCountLua}); }

std::vector<std::string> redisRoomScripts() {
    using namespace resources;
    return {script({kPreludeLua, kCreateLua}),
            script({kPreludeLua, kOpenRoomLua, kReadLua}),
            script({kPreludeLua, kOpenRoomLua, kRoomHeadLua, kCommandLua}),
            script({kPreludeLua, kOpenRoomLua, kRoomHeadLua, kOutcomeLua}),
            script({kPreludeLua, kOpenRoomLua, kRoomHeadLua, kKeysLua}),
            "return 1"};
}

}  // namespace lecternix::relay
