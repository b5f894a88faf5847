/*
 * Keeps a sharded pub/sub subscription alive for each watched room while slots and nodes move.
 * Requests and socket replies both end up on the context's thread, where a room record points at
 * the link it was placed on and a link reports pushes, errors and its own loss back to the owner.
 * Those reports mostly just clear a room's link and ask for a fresh slot map; the periodic check
 * then places such rooms again, so recovery has one path. A room counts as subscribed only once
 * its node has confirmed it.
 */
#include "relay/redis_shard_subscriber.h"

#include <hiredis/hiredis.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <vector>

#include "relay/redis_connection.h"

namespace lecternix::relay {

namespace asio = boost::asio;

namespace {

// The brace opened here is closed by roomEventsChannel. Redis Cluster hashes only the text between
// the braces, so the channel of PIN 1234 has the slot of any key tagged {1234}.
constexpr char kChannelPrefix[] = "lecternix:room-events:{";

// Other reply types give "", among them the integer channel count that a subscribe or unsubscribe
// answer carries as its third element.
std::string textOf(const redisReply* reply) {
    return reply->type == REDIS_REPLY_STRING || reply->type == REDIS_REPLY_STATUS
               ? std::string(reply->str, reply->len)
               : std::string();
}

// The PIN of a room's channel, "" for another channel.
std::string pinOf(const std::string& channel) {
    const std::string prefix = kChannelPrefix;
    // The prefix has 23 characters, so a channel needs at least 25: the prefix, one PIN character
    // and the closing brace. An empty PIN is refused, since "" means any room to the message
    // callback.
    if (channel.size() <= prefix.size() + 1 || channel.rfind(prefix, 0) != 0 ||
        channel.back() != '}') {
        return {};
    }
    // For PIN 1234 the channel has 28 characters, and 28 - 23 - 1 leaves the 4 of the PIN.
    return channel.substr(prefix.size(), channel.size() - prefix.size() - 1);
}

}  // namespace

std::string roomEventsChannel(const std::string& pin) { return kChannelPrefix + pin + "}"; }

// One connection to one node: commands formatted by hiredis, replies parsed by its reader. A
// lost connection is made again on the next send; handlers of an earlier socket find their
// generation gone.
class RedisShardSubscriber::Link {
public:
    Link(RedisShardSubscriber& owner, asio::io_context& context, ClusterNode node)
        : node(std::move(node)), owner_(owner), context_(context), resolver_(context) {}
    ~Link() { close(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const ClusterNode node;
    // Set when a connection attempt starts, when it succeeds and whenever bytes arrive, so a new
    // connection is not judged by the silence of the one before.
    Clock::time_point lastHeard;

    bool up() const { return state_ == State::Up; }

    // Queues the command in every state: a link that is down starts connecting, one that is
    // connecting sends it once up, and one that is up writes it now or right after the write in
    // progress.
    void send(const std::vector<std::string>& argv) {
        std::vector<const char*> args;
        std::vector<std::size_t> lengths;
        for (const std::string& arg : argv) {
            args.push_back(arg.data());
            lengths.push_back(arg.size());
        }
        char* formatted = nullptr;
        const int length = redisFormatCommandArgv(&formatted, static_cast<int>(args.size()),
                                                  args.data(), lengths.data());
        if (length < 0) return;
        queue_.emplace_back(formatted, static_cast<std::size_t>(length));
        redisFreeCommand(formatted);
        if (state_ == State::Down) {
            connect();
        } else if (state_ == State::Up) {
            write();
        }
    }

    // Ends the connection without telling the owner.
    void close() {
        // Completion handlers of the closed socket may still run. They compare the generation they
        // captured with this one and return before touching the new socket, reader or flags.
        ++generation_;
        state_ = State::Down;
        writing_ = false;
        queue_.clear();
        boost::system::error_code ignored;
        if (socket_) socket_->close(ignored);
        socket_.reset();
        if (reader_ != nullptr) redisReaderFree(reader_);
        reader_ = nullptr;
    }

private:
    enum class State { Down, Connecting, Up };

    // The commands queued so far go out once connected.
    void connect() {
        // close() empties the queue, so the commands that caused this connect are set aside and
        // put back after it.
        std::deque<std::string> queued = std::move(queue_);
        close();
        queue_ = std::move(queued);
        state_ = State::Connecting;
        socket_.emplace(context_);
        reader_ = redisReaderCreate();
        lastHeard = Clock::now();
        const unsigned generation = generation_;
        resolver_.async_resolve(
            node.host, std::to_string(node.port),
            [this, generation](boost::system::error_code error,
                               const asio::ip::tcp::resolver::results_type& results) {
                // close() does not cancel the resolver, so a lookup from an abandoned attempt can
                // still end with success here.
                if (generation != generation_) return;
                if (error) {
                    lost();
                    return;
                }
                asio::async_connect(*socket_, results,
                                    [this, generation](boost::system::error_code connectError,
                                                       const asio::ip::tcp::endpoint&) {
                                        if (generation != generation_) return;
                                        if (connectError) {
                                            lost();
                                            return;
                                        }
                                        state_ = State::Up;
                                        lastHeard = Clock::now();
                                        read();
                                        write();
                                    });
            });
    }

    void write() {
        // Asio allows one async_write at a time on a stream. Commands that come meanwhile stay
        // queued and leave together in the next write.
        if (writing_ || queue_.empty() || state_ != State::Up) return;
        writing_ = true;
        std::string out;
        for (const std::string& command : queue_) out += command;
        queue_.clear();
        // The handler shares ownership of the buffer, which must stay in place until the write has
        // ended.
        auto buffer = std::make_shared<std::string>(std::move(out));
        const unsigned generation = generation_;
        asio::async_write(*socket_, asio::buffer(*buffer),
                          [this, generation, buffer](boost::system::error_code error, std::size_t) {
                              if (generation != generation_) return;
                              writing_ = false;
                              if (error) {
                                  lost();
                                  return;
                              }
                              write();
                          });
    }

    void read() {
        const unsigned generation = generation_;
        socket_->async_read_some(
            asio::buffer(chunk_),
            [this, generation](boost::system::error_code error, std::size_t size) {
                if (generation != generation_) return;
                // A reply the reader cannot parse leaves no known place to resume in the stream,
                // so it ends the connection like a socket error.
                if (error || redisReaderFeed(reader_, chunk_.data(), size) != REDIS_OK) {
                    lost();
                    return;
                }
                lastHeard = Clock::now();
                // One read may bring several replies or only part of one. Whole replies are taken
                // until the reader yields null, and a partial one stays in it for the next read.
                // The generation is tested each time because close() frees the reader.
                while (generation == generation_) {
                    void* parsed = nullptr;
                    if (redisReaderGetReply(reader_, &parsed) != REDIS_OK) {
                        lost();
                        return;
                    }
                    if (parsed == nullptr) break;
                    const auto* reply = static_cast<const redisReply*>(parsed);
                    handle(reply);
                    freeReplyObject(parsed);
                }
                if (generation == generation_) read();
            });
    }

    // Pushes ({kind, channel, count or payload}), PING's answer ({"pong", ""}) and errors.
    void handle(const redisReply* reply) {
        // Errors name no channel, so the owner gets an empty one. Replies that are neither errors
        // nor arrays of two or more elements are dropped, having already counted as a sign of
        // life.
        if (reply->type == REDIS_REPLY_ERROR) {
            owner_.onLinkMessage(*this, "error", {}, textOf(reply));
        } else if (reply->type == REDIS_REPLY_ARRAY && reply->elements >= 2) {
            owner_.onLinkMessage(*this, textOf(reply->element[0]), textOf(reply->element[1]),
                                 reply->elements >= 3 ? textOf(reply->element[2]) : "");
        }
    }

    // Closing first means the owner sees the link down, and a send to it from then on opens a new
    // connection. Commands still queued are discarded, so their rooms have to be placed again.
    void lost() {
        close();
        owner_.onLinkLost(*this);
    }

    RedisShardSubscriber& owner_;
    asio::io_context& context_;
    asio::ip::tcp::resolver resolver_;
    std::optional<asio::ip::tcp::socket> socket_;
    redisReader* reader_ = nullptr;
    State state_ = State::Down;
    unsigned generation_ = 0;
    bool writing_ = false;
    std::deque<std::string> queue_;
    std::array<char, 16384> chunk_{};
};

RedisShardSubscriber::RedisShardSubscriber(asio::io_context& context, NodeOf nodeOf,
                                           std::function<void()> refreshMap,
                                           std::function<void(const std::string&)> onMessage)
    : context_(context),
      nodeOf_(std::move(nodeOf)),
      refreshMap_(std::move(refreshMap)),
      onMessage_(std::move(onMessage)),
      checkTimer_(context) {
    // Posted, so that the first check, and with it the first use of the map callbacks, runs on the
    // context's thread and not inside the constructor.
    asio::post(context_, [this] { check(); });
}

RedisShardSubscriber::~RedisShardSubscriber() {
    // Set before the links go, so that anything reaching the owner from here on returns at once.
    destroying_ = true;
    links_.clear();
}

void RedisShardSubscriber::watch(const std::string& pin, bool watched) {
    asio::post(context_, [this, pin, watched] {
        if (destroying_) return;
        if (watched) {
            Room& room = rooms_[pin];
            // Only the step from 0 to 1 subscribes. After two watches and one unwatch the count is
            // 1 and the channel stays; the second unwatch brings it to 0 and gives it up.
            if (++room.watchers == 1) place(pin, room);
            return;
        }
        const auto found = rooms_.find(pin);
        if (found == rooms_.end() || --found->second.watchers > 0) return;
        if (found->second.link != nullptr && found->second.link->up()) {
            found->second.link->send({"SUNSUBSCRIBE", roomEventsChannel(pin)});
            // Noted so that onLinkMessage can tell the answer to this request from a node dropping
            // the channel by itself.
            ++unsubscribing_[{found->second.link, pin}];
        }
        rooms_.erase(found);
    });
}

bool RedisShardSubscriber::healthy() const {
    // Relaxed order is enough, as this value stands alone and guards no other data. It changes
    // only in check(), so a gap that opens and closes between two checks is not seen here.
    const Clock::rep since = unconfirmedSince_.load(std::memory_order_relaxed);
    return since == 0 ||
           Clock::now() - Clock::time_point(Clock::duration(since)) < kRedisSilenceLimit;
}

RedisShardSubscriber::Link& RedisShardSubscriber::linkTo(const ClusterNode& node) {
    // Links are added here and removed only by the destructor. Rooms, pending unsubscribes and
    // socket handlers hold bare pointers to them, so erasing one earlier would leave those
    // dangling.
    std::unique_ptr<Link>& link = links_[{node.host, node.port}];
    if (!link) link = std::make_unique<Link>(*this, context_, node);
    return *link;
}

// Subscribes the room on the node serving its channel's slot now; without one, the map is
// asked again and the next check places it.
void RedisShardSubscriber::place(const std::string& pin, Room& room) {
    const std::string channel = roomEventsChannel(pin);
    // Cleared before the node is looked up, so a room that finds none is left unplaced and
    // unconfirmed, which is what check() looks for.
    room.confirmed = false;
    room.link = nullptr;
    const std::optional<ClusterNode> node = nodeOf_(clusterKeySlot(channel));
    if (!node) {
        refreshMap_();
        return;
    }
    Link& link = linkTo(*node);
    room.link = &link;
    link.send({"SSUBSCRIBE", channel});
}

void RedisShardSubscriber::onLinkMessage(Link& link, const std::string& kind,
                                         const std::string& channel, const std::string& payload) {
    if (destroying_) return;
    const std::string pin = pinOf(channel);
    const auto found = pin.empty() ? rooms_.end() : rooms_.find(pin);
    // A room may have moved or been dropped since this link was asked, so late messages from its
    // former node must not change its record.
    const bool ours = found != rooms_.end() && found->second.link == &link;
    if (kind == "smessage") {
        if (ours) onMessage_(payload);
    } else if (kind == "ssubscribe") {
        if (ours && !found->second.confirmed) {
            found->second.confirmed = true;
            onMessage_(pin);  // a change made before the subscription held
        }
    } else if (kind == "sunsubscribe") {
        const auto asked = unsubscribing_.find({&link, pin});
        if (asked != unsubscribing_.end()) {
            // If a room is unwatched and watched again at once, its new subscription is already on
            // this link when the old unsubscribe is answered. The count goes from 1 to 0 and the
            // room keeps its link.
            if (--asked->second == 0) unsubscribing_.erase(asked);
            return;
        }
        // Not asked for: its slot left this node.
        if (ours) {
            // The next check places the room again. Its requests are woken now, because a change
            // published during the gap would not reach this relay.
            found->second.link = nullptr;
            found->second.confirmed = false;
            refreshMap_();
            onMessage_(pin);
        }
    } else if (kind == "error") {
        // A channel refused here (MOVED: its slot is elsewhere): this node's rooms are placed
        // again once the map is asked again.
        refreshMap_();
        // The error does not say which channel was refused, so every unconfirmed room on this link
        // is released. One whose confirmation was merely on its way has it ignored and is
        // subscribed again by the next check.
        for (auto& [roomPin, room] : rooms_) {
            if (room.link == &link && !room.confirmed) room.link = nullptr;
        }
    }
}

void RedisShardSubscriber::onLinkLost(Link& link) {
    if (destroying_) return;
    // These answers died with the connection. A count left behind would swallow a later
    // unsubscribe that the node sends by itself over a new connection.
    std::erase_if(unsubscribing_, [&](const auto& entry) { return entry.first.first == &link; });
    bool had = false;
    for (auto& [pin, room] : rooms_) {
        if (room.link != &link) continue;
        room.link = nullptr;
        room.confirmed = false;
        had = true;
    }
    // A link that served no room needs no new map and wakes nobody; it stays down until a room is
    // placed on it.
    if (!had) return;
    refreshMap_();
    onMessage_("");
}

// Every kRedisCheckInterval: PING on the links in use (a silent one is dropped), rooms placed
// where the map says now, and the health noted.
void RedisShardSubscriber::check() {
    if (destroying_) return;
    const Clock::time_point now = Clock::now();
    // A set, so a link shared by many rooms gets one PING. Links without rooms get none.
    std::set<Link*> used;
    for (const auto& [pin, room] : rooms_) {
        if (room.link != nullptr) used.insert(room.link);
    }
    for (Link* link : used) {
        if (!link->up()) continue;
        if (now - link->lastHeard >= kRedisSilenceLimit) {
            link->close();
            // close() does not tell the owner, so the loss is reported here. The loop below then
            // places the released rooms again in this same check.
            onLinkLost(*link);
        } else {
            link->send({"PING"});
        }
    }
    bool unconfirmed = false;
    for (auto& [pin, room] : rooms_) {
        const std::optional<ClusterNode> node = nodeOf_(clusterKeySlot(roomEventsChannel(pin)));
        // When the map names no node for the slot, the room keeps its present link.
        if (room.link != nullptr && node && room.link->node != *node) {
            if (room.link->up()) {
                room.link->send({"SUNSUBSCRIBE", roomEventsChannel(pin)});
                ++unsubscribing_[{room.link, pin}];
            }
            room.link = nullptr;
        }
        if (room.link == nullptr) place(pin, room);
        // A room placed just now still counts as unconfirmed, since its answer cannot have been
        // handled yet.
        unconfirmed = unconfirmed || !room.confirmed;
    }
    // The clock covers all rooms together: it starts at the first check that finds one
    // unconfirmed, and only a check that finds none resets it.
    if (!unconfirmed) {
        unconfirmedSince_ = 0;
    } else if (unconfirmedSince_ == 0) {
        unconfirmedSince_ = now.time_since_epoch().count();
    }
    // Armed after the work is done, so checks never overlap. A cancelled timer reports an error,
    // which ends the cycle.
    checkTimer_.expires_after(kRedisCheckInterval);
    checkTimer_.async_wait([this](boost::system::error_code error) {
        if (!error) check();
    });
}

}  // namespace lecternix::relay
