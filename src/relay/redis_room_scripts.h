#pragma once

#include <string>
#include <vector>

namespace lecternix::relay {

// The Redis store's Lua scripts as it loads them: src/relay/scripts/*.lua, embedded at build
// time, each after the constants the scripts share (taken from the room rules). In order: create,
// read, command, outcome, key profile, and the health check.
std::vector<std::string> redisRoomScripts();
// A cluster's per-address counter (count.lua), which the cluster store loads after those.
std::string redisCounterScript();

}  // namespace lecternix::relay
