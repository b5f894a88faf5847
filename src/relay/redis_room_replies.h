#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "relay/redis_connection.h"
#include "relay/room_store.h"

struct redisReply;

namespace lecternix::relay {

// The store's scripts' answers as both Redis stores (one server, a cluster) read them.

// TimedOut and Lost: the operation may have been applied.
bool isUnknown(RedisFate fate);
bool isInteger(const redisReply* reply);
std::string_view textOf(const redisReply* reply);
std::string millisecondsOf(std::chrono::seconds seconds);

// A read script's answer for one read; a command's; an outcome's or key profile's status.
// Anything not well formed is Unavailable, a fate without a reply Unknown or Unavailable.
RoomReply readReplyOf(RedisFate fate, const redisReply* reply);
CommandReply commandReplyOf(RedisFate fate, const redisReply* reply);
StoreStatus statusOf(RedisFate fate, const redisReply* reply);

}  // namespace lecternix::relay
