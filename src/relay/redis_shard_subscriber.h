#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "relay/redis_cluster_routing.h"

namespace lecternix::relay {

// The sharded channel of room `pin`'s events: under the room's hash tag, so on its shard.
std::string roomEventsChannel(const std::string& pin);

// A cluster relay's subscriptions to the events of the rooms it holds requests for, by sharded
// pub/sub: each watched room's channel is SSUBSCRIBEd on the node serving its slot (`nodeOf`,
// the store's slot map of the same context), one connection per node, and SUNSUBSCRIBEd when the
// room is no longer watched. hiredis 0.14's asynchronous API knows only (P)SUBSCRIBE pushes, so
// these connections are plain Asio sockets whose replies hiredis's reply reader (redisReader)
// parses. Everything runs on `context`'s one thread, `watch` and `healthy` excepted.
//
// `onMessage` gets each message's payload (the PIN), the PIN once its subscription is confirmed
// (a change made before it would be missed otherwise), and "" when a connection with
// subscriptions is lost (any of its rooms may have changed); those rooms are subscribed again
// on the node that serves them then. A node that moves a slot away (a failover, a reshard)
// unsubscribes its channels itself: they are placed again after the map is refreshed. Every
// kRedisCheckInterval each connection is sent PING, one silent for kRedisSilenceLimit is dropped,
// and channels whose node the map no longer names are moved.
class RedisShardSubscriber {
public:
    using NodeOf = std::function<std::optional<ClusterNode>(std::uint16_t slot)>;

    RedisShardSubscriber(boost::asio::io_context& context, NodeOf nodeOf,
                         std::function<void()> refreshMap,
                         std::function<void(const std::string&)> onMessage);
    // Call only while `context` does not run.
    ~RedisShardSubscriber();
    RedisShardSubscriber(const RedisShardSubscriber&) = delete;
    RedisShardSubscriber& operator=(const RedisShardSubscriber&) = delete;

    // The relay holds requests for `pin` (`watched`), or holds none any more; from any thread,
    // counted (a room is watched while it was told so more often than not).
    void watch(const std::string& pin, bool watched);
    // False while a watched room has gone unsubscribed for kRedisSilenceLimit; any thread.
    bool healthy() const;

private:
    class Link;
    struct Room {
        int watchers = 0;
        Link* link = nullptr;  // where it is subscribed (or asked to be)
        bool confirmed = false;
    };

    void place(const std::string& pin, Room& room);
    void check();
    void onLinkMessage(Link& link, const std::string& kind, const std::string& channel,
                       const std::string& payload);
    void onLinkLost(Link& link);
    Link& linkTo(const ClusterNode& node);

    boost::asio::io_context& context_;
    const NodeOf nodeOf_;
    const std::function<void()> refreshMap_;
    const std::function<void(const std::string&)> onMessage_;
    std::map<std::string, Room> rooms_;  // by PIN
    // SUNSUBSCRIBEs sent and not yet answered, by link and PIN: their answers are not a node
    // giving the slot away, even when the room is watched again meanwhile.
    std::map<std::pair<Link*, std::string>, int> unsubscribing_;
    std::map<std::pair<std::string, std::uint16_t>, std::unique_ptr<Link>> links_;
    // Since when a watched room has gone unconfirmed (steady clock ticks), 0 when none has.
    std::atomic<std::chrono::steady_clock::rep> unconfirmedSince_ = 0;
    bool destroying_ = false;
    boost::asio::steady_timer checkTimer_;
};

}  // namespace lecternix::relay
