/*
 * Maps keys to cluster slots, keeps the table of which primary serves each slot, and reads the
 * error texts with which a node redirects or refuses a command. fromShards() builds the table from
 * one reply: a shard's primary becomes an entry of nodes_, and its slots store that entry's index
 * plus one. nodeOf() then looks slots up and move() changes one. parseClusterRedirect() yields the
 * slot and node in the form move() takes.
 */
#include "relay/redis_cluster_routing.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace lecternix::relay {

namespace {

// Entry b is b in the high byte after eight shift steps. For 1, 0x0100 reaches 0x8000 after seven
// shifts and the eighth folds in the polynomial, giving 0x1021. Bits above 15 pile up until the
// final mask, but the test reads bit 15 alone.
constexpr std::array<std::uint16_t, 256> crcTable() {
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t crc = byte << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000U) != 0 ? (crc << 1) ^ 0x1021U : crc << 1;
        }
        table[byte] = static_cast<std::uint16_t>(crc & 0xFFFFU);
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = crcTable();

std::uint16_t crc16(std::string_view text) {
    std::uint16_t crc = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ byte) & 0xFFU]);
    }
    return crc;
}

// Other reply types, a nil or an integer for instance, read as empty text, as if the value were
// absent. The view points into the reply.
std::string_view textOf(const redisReply* reply) {
    return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS
               ? std::string_view(reply->str, reply->len)
               : std::string_view();
}

// The value named `field` in a RESP2 map reply (a flat array of names and values), or null.
const redisReply* fieldOf(const redisReply& map, std::string_view field) {
    if (map.type != REDIS_REPLY_ARRAY) return nullptr;
    for (std::size_t i = 0; i + 1 < map.elements; i += 2) {
        if (textOf(map.element[i]) == field) return map.element[i + 1];
    }
    return nullptr;
}

template <typename Number>
std::optional<Number> numberOf(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "12x", an empty text and, for 16 bits, "70000" give none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::uint16_t clusterKeySlot(std::string_view key) {
    // The first '{' decides: "room:{42}" hashes "42", but "a{}{b}" has an empty first tag and is
    // hashed whole.
    const std::size_t open = key.find('{');
    if (open != std::string_view::npos) {
        const std::size_t close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    return crc16(key) % kClusterSlots;
}

std::optional<SlotMap> SlotMap::fromShards(const redisReply& reply, std::string_view askedHost) {
    if (reply.type != REDIS_REPLY_ARRAY) return std::nullopt;
    SlotMap map;
    for (std::size_t s = 0; s < reply.elements; ++s) {
        const redisReply& shard = *reply.element[s];
        const redisReply* slots = fieldOf(shard, "slots");
        const redisReply* nodes = fieldOf(shard, "nodes");
        // Slots are read in pairs below, so an odd count would run past the end. One malformed
        // shard rejects the whole reply.
        if (slots == nullptr || nodes == nullptr || slots->type != REDIS_REPLY_ARRAY ||
            nodes->type != REDIS_REPLY_ARRAY || slots->elements % 2 != 0) {
            return std::nullopt;
        }
        std::optional<ClusterNode> primary;
        for (std::size_t n = 0; n < nodes->elements && !primary; ++n) {
            const redisReply& node = *nodes->element[n];
            const redisReply* role = fieldOf(node, "role");
            const redisReply* health = fieldOf(node, "health");
            const redisReply* port = fieldOf(node, "port");
            const redisReply* endpoint = fieldOf(node, "endpoint");
            const redisReply* ip = fieldOf(node, "ip");
            if (role == nullptr || health == nullptr || port == nullptr ||
                port->type != REDIS_REPLY_INTEGER || textOf(role) != "master" ||
                textOf(health) != "online" || port->integer <= 0 || port->integer > 65535) {
                continue;
            }
            // The host is the endpoint, else the ip, else askedHost. An endpoint of "?" without a
            // usable ip does not fall back to askedHost: that node is skipped.
            std::string_view host = endpoint != nullptr ? textOf(endpoint) : std::string_view();
            if ((host.empty() || host == "?") && ip != nullptr) host = textOf(ip);
            if (host.empty() && (endpoint == nullptr || textOf(endpoint).empty())) host = askedHost;
            if (host.empty() || host == "?") continue;
            primary = ClusterNode{std::string(host), static_cast<std::uint16_t>(port->integer)};
        }
        // A primary that serves no slot (a node just joined, or one about to become a replica)
        // is nobody's route.
        if (!primary || slots->elements == 0) continue;
        const std::size_t index = map.indexOf(*primary);
        // Both bounds are inclusive: the pair 0, 5460 fills 5461 entries, hence the + 1 on the
        // end. With `from` not negative, `to` below kClusterSlots and from <= to, the fill stays
        // inside owner_.
        for (std::size_t r = 0; r < slots->elements; r += 2) {
            const redisReply* from = slots->element[r];
            const redisReply* to = slots->element[r + 1];
            if (from->type != REDIS_REPLY_INTEGER || to->type != REDIS_REPLY_INTEGER ||
                from->integer < 0 || to->integer >= kClusterSlots || from->integer > to->integer) {
                return std::nullopt;
            }
            std::fill(map.owner_.begin() + from->integer, map.owner_.begin() + to->integer + 1,
                      static_cast<std::uint16_t>(index + 1));
        }
    }
    return map;
}

std::size_t SlotMap::indexOf(const ClusterNode& node) {
    // Nodes are appended, not removed or reordered, so the indexes in owner_ stay valid. A node
    // whose last slot moved away remains in nodes_.
    const auto found = std::find(nodes_.begin(), nodes_.end(), node);
    if (found != nodes_.end()) return static_cast<std::size_t>(found - nodes_.begin());
    nodes_.push_back(node);
    return nodes_.size() - 1;
}

const ClusterNode* SlotMap::nodeOf(std::uint16_t slot) const {
    if (slot >= kClusterSlots || owner_[slot] == 0) return nullptr;
    // Points into nodes_: a later move() that appends a node can invalidate it.
    return &nodes_[owner_[slot] - 1];
}

void SlotMap::move(std::uint16_t slot, const ClusterNode& node) {
    if (slot >= kClusterSlots) return;
    owner_[slot] = static_cast<std::uint16_t>(indexOf(node) + 1);
}

bool SlotMap::empty() const {
    return std::all_of(owner_.begin(), owner_.end(),
                       [](std::uint16_t owner) { return owner == 0; });
}

std::optional<ClusterRedirect> parseClusterRedirect(std::string_view error) {
    ClusterRedirect redirect;
    if (error.rfind("MOVED ", 0) == 0) {
        error.remove_prefix(6);
    } else if (error.rfind("ASK ", 0) == 0) {
        redirect.ask = true;
        error.remove_prefix(4);
    } else {
        return std::nullopt;
    }
    const std::size_t space = error.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint16_t> slot = numberOf<std::uint16_t>(error.substr(0, space));
    const std::string_view where = error.substr(space + 1);
    // The last colon splits off the port, so an IPv6 host keeps its own: "::1:6379" gives "::1"
    // and 6379.
    const std::size_t colon = where.rfind(':');
    if (!slot || *slot >= kClusterSlots || colon == std::string_view::npos) return std::nullopt;
    std::string_view host = where.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::optional<std::uint16_t> port = numberOf<std::uint16_t>(where.substr(colon + 1));
    if (!port || *port == 0) return std::nullopt;
    redirect.slot = *slot;
    redirect.node = ClusterNode{std::string(host), *port};
    return redirect;
}

ClusterError classifyClusterError(std::string_view error) {
    // Matches a whole word, so "ASKING" is not "ASK". A bare "MOVED" is a Redirect although
    // parseClusterRedirect() gives none for it; callers must handle both answers.
    const auto startsWith = [&](std::string_view word) {
        return error.rfind(word, 0) == 0 &&
               (error.size() == word.size() || error[word.size()] == ' ');
    };
    if (startsWith("MOVED") || startsWith("ASK")) return ClusterError::Redirect;
    if (startsWith("CLUSTERDOWN") || startsWith("TRYAGAIN") || startsWith("LOADING") ||
        startsWith("MASTERDOWN")) {
        return ClusterError::Unavailable;
    }
    return ClusterError::None;
}

bool clusterEnabled(std::string_view info) {
    return info.find("cluster_enabled:1") != std::string_view::npos;
}

}  // namespace lecternix::relay
