#pragma once

// How the Redis store routes in a cluster. Every key of a room is under the room's hash tag
// ("room:{PIN}", and its events' channel "lecternix:room-events:{PIN}"), so a room's script
// touches one slot and its events land on that slot's shard; a per-address counter is a key of
// its own, on its own slot, and is its own call. An operation's slot (keySlot: CRC16 of the key,
// or of its hash tag) goes to the primary that the last CLUSTER SHARDS answer (SlotMap) names
// for it, on that node's connection of the calling I/O thread. A node that answers MOVED serves
// the slot now: the command goes there and the map is asked again; ASK sends the command once
// to the named node after ASKING, the map unchanged (a slot in migration). A slot that no
// primary serves is answered Unavailable at once, other slots still served. The map is also
// asked again after a command was lost or not sent (a node gone, a failover under way) and when
// a node answers CLUSTERDOWN.
//
// This file is the pure part: slots, the map, and the redirections, from replies already read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace lecternix::relay {

inline constexpr std::uint16_t kClusterSlots = 16384;

// The slot of `key`: CRC16 (XMODEM) of the text between its first '{' and the next '}' when
// that is not empty, else of the whole key; mod kClusterSlots.
std::uint16_t clusterKeySlot(std::string_view key);

struct ClusterNode {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const ClusterNode&) const = default;
};

// Which primary serves each slot.
class SlotMap {
public:
    // From a CLUSTER SHARDS reply: each shard's slot ranges go to its primary that is online
    // (its endpoint, or its ip when the endpoint is unknown, "?"); a shard without one leaves its
    // slots unserved. A node that does not know its own address (both empty: a lone node that
    // never met another) is the one asked, reached at `askedHost`. None when the reply is not a
    // CLUSTER SHARDS answer.
    static std::optional<SlotMap> fromShards(const redisReply& reply, std::string_view askedHost);

    // The primary serving `slot`, or none.
    const ClusterNode* nodeOf(std::uint16_t slot) const;
    // Every primary named, each once.
    const std::vector<ClusterNode>& nodes() const { return nodes_; }
    // `slot` now served by `node` (a MOVED answer), the rest unchanged.
    void move(std::uint16_t slot, const ClusterNode& node);
    // True when no slot is served.
    bool empty() const;

private:
    std::size_t indexOf(const ClusterNode& node);

    std::vector<ClusterNode> nodes_;
    // For each slot, the index in nodes_ plus one, 0 for none.
    std::vector<std::uint16_t> owner_ = std::vector<std::uint16_t>(kClusterSlots, 0);
};

// A MOVED or ASK answer: "MOVED 3999 127.0.0.1:6381". An empty host (the answer ":6381")
// stands for the host of the node that answered.
struct ClusterRedirect {
    bool ask = false;  // ASK: this command only, after ASKING; MOVED: the slot moved
    std::uint16_t slot = 0;
    ClusterNode node;
};
std::optional<ClusterRedirect> parseClusterRedirect(std::string_view error);

// How a cluster node's error answer is taken.
enum class ClusterError {
    None,         // not one of these: the command's own answer
    Redirect,     // MOVED or ASK
    Unavailable,  // CLUSTERDOWN, TRYAGAIN, LOADING, MASTERDOWN: not run, the slot not served now
};
ClusterError classifyClusterError(std::string_view error);

// True when the text of INFO (or INFO cluster) says the server is a cluster node.
bool clusterEnabled(std::string_view info);

}  // namespace lecternix::relay
