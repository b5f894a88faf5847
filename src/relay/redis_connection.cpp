/*
 * Runs two kinds of hiredis connection on an Asio context: one that pipelines commands and one
 * that holds a subscription. A command goes through send() and dispatch() into pending_, whose
 * order mirrors the replies, and onReply() or onDeadline() ends it. connect(), setUp() and
 * becomeReady() bring a connection up; gone() takes it down and schedules the next connect().
 * redis_ names the current context, so late callbacks of an older one are recognised and ignored.
 * State is unlocked because it belongs to the context's thread, apart from the atomics behind
 * subscribed().
 */
#include "relay/redis_connection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <utility>

#include "relay/redis_asio_adapter.h"

namespace lecternix::relay {

namespace {

constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{1000};
// Commands in flight (or waiting for the connection) at most; more are answered NotSent, so a
// server that stopped answering does not grow the buffers without bound.
constexpr std::size_t kMaxInFlight = 16384;

RedisConnection& connectionOf(const redisAsyncContext* redis) {
    return *static_cast<RedisConnection*>(redis->data);
}

// Keepalive probes after 5 s idle, every second, three of them; and a write unacknowledged for
// 5 s ends the connection: the kernel's own watch on a path that lost its peer.
void watchRedisSocket(const redisAsyncContext& redis) {
    // The options are best effort, their results not checked. An idle path whose peer vanished
    // ends after about 5 + 3 x 1 = 8 s.
    const int fd = redis.c.fd;
    if (fd < 0) return;
    const int on = 1;
    const int idle = 5;
    const int interval = 1;
    const int probes = 3;
    const unsigned userTimeoutMs = 5000;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

bool isNoScript(const redisReply* reply) {
    return reply->type == REDIS_REPLY_ERROR &&
           std::string_view(reply->str, reply->len).rfind("NOSCRIPT", 0) == 0;
}

}  // namespace

std::optional<std::string> redisVersionProblem(std::string_view infoServer) {
    constexpr std::string_view kField = "redis_version:";
    const std::size_t at = infoServer.find(kField);
    if (at == std::string_view::npos) return "the server did not tell its version (INFO server)";
    std::string_view version = infoServer.substr(at + kField.size());
    version = version.substr(0, version.find_first_of("\r\n"));
    int major = 0;
    // Parsing stops at the first character that is not a digit, so "7.0.15" gives 7 and "6.2.14"
    // gives 6; the major number alone decides.
    const auto [end, error] =
        std::from_chars(version.data(), version.data() + version.size(), major);
    if (error != std::errc() || end == version.data()) {
        return "the server's version '" + std::string(version) + "' cannot be read";
    }
    if (major >= 7) return std::nullopt;
    return "Redis " + std::string(version) +
           " is older than 7.0, which the relay needs (its scripts use EXPIRE with NX)";
}

RedisConnection::RedisConnection(boost::asio::io_context& context, std::string host,
                                 std::uint16_t port, std::vector<std::string> scripts,
                                 Clock::duration replyTimeout)
    : context_(context),
      host_(std::move(host)),
      port_(port),
      scripts_(std::move(scripts)),
      replyTimeout_(replyTimeout),
      backOff_(kFirstBackOff),
      deadlineTimer_(context),
      retryTimer_(context),
      checkTimer_(context) {
    boost::asio::post(context_, [this] {
        connect();
        check();
    });
}

RedisConnection::~RedisConnection() {
    // Set first, so that the gone() reached through drop() does not arm a new retry. waiting_ can
    // still hold commands after drop() when the first connect() has not run: redis_ is then null
    // and drop() returns at once.
    destroying_ = true;
    drop();
    std::vector<RedisCommand> waiting = std::move(waiting_);
    for (RedisCommand& command : waiting) command.done(RedisFate::NotSent, nullptr);
}

bool RedisConnection::runsHere() const { return context_.get_executor().running_in_this_thread(); }

void RedisConnection::send(RedisCommand command) {
    // pending_ also counts commands already answered TimedOut whose replies are still due, so a
    // stalled server uses up the limit. On refusal `done` runs inside this call, before send()
    // returns.
    if (state_ == State::Ready && pending_.size() < kMaxInFlight) {
        dispatch(std::move(command), false);
    } else if (state_ == State::Connecting && waiting_.size() < kMaxInFlight) {
        waiting_.push_back(std::move(command));
    } else {
        command.done(RedisFate::NotSent, nullptr);
    }
}

void RedisConnection::connect() {
    if (destroying_) return;
    redis_ = redisAsyncConnect(host_.c_str(), port_);
    if (redis_ == nullptr || redis_->err != 0) {
        if (redis_ != nullptr) redisAsyncFree(redis_);
        redis_ = nullptr;
        // Down is set before the callbacks run, so a `done` that sends again is answered NotSent
        // at once instead of joining waiting_. The list is moved out first because those callbacks
        // may re-enter this object.
        state_ = State::Down;
        std::vector<RedisCommand> waiting = std::move(waiting_);
        waiting_.clear();
        for (RedisCommand& command : waiting) command.done(RedisFate::NotSent, nullptr);
        retryLater();
        return;
    }
    redis_->data = this;
    watchRedisSocket(*redis_);
    lastHeard_ = Clock::now();
    // After a failed connect or a disconnect hiredis frees the context itself, so gone() just
    // forgets the pointer. `data` has to be set before any of these callbacks can run.
    redisAsyncSetConnectCallback(redis_, [](const redisAsyncContext* redis, int status) {
        if (status != REDIS_OK) connectionOf(redis).gone(redis);
    });
    redisAsyncSetDisconnectCallback(
        redis_, [](const redisAsyncContext* redis, int) { connectionOf(redis).gone(redis); });
    attachRedisToAsio(*redis_, context_);
    state_ = State::Connecting;
    setUp();
}

// INFO server for the version, then the scripts; replies in that order.
void RedisConnection::setUp() {
    // The set-up uses dispatch() directly: send() would park these commands in waiting_, which is
    // released when the set-up is complete. With three scripts setupLeft_ starts at 4, and the
    // last good reply calls becomeReady().
    shas_.assign(scripts_.size(), {});
    setupLeft_ = 1 + scripts_.size();
    const auto step = [this] {
        if (--setupLeft_ == 0) becomeReady();
    };
    dispatch({std::nullopt,
              {"INFO", "server"},
              [this, step](RedisFate fate, const redisReply* reply) {
                  if (fate != RedisFate::Replied || state_ != State::Connecting) return;
                  // An unsuitable server is dropped and tried again later; the reason text is
                  // discarded here. backOff_ is reset in becomeReady(), not on connecting, so
                  // repeated set-up failures keep lengthening the wait.
                  if (reply->type != REDIS_REPLY_STRING ||
                      redisVersionProblem(std::string_view(reply->str, reply->len))) {
                      drop();
                      return;
                  }
                  step();
              }},
             false);
    for (std::size_t i = 0; i < scripts_.size(); ++i) {
        dispatch({std::nullopt,
                  {"SCRIPT", "LOAD", scripts_[i]},
                  [this, step, i](RedisFate fate, const redisReply* reply) {
                      if (fate != RedisFate::Replied || state_ != State::Connecting) return;
                      if (reply->type != REDIS_REPLY_STRING) {
                          drop();
                          return;
                      }
                      shas_[i].assign(reply->str, reply->len);
                      step();
                  }},
                 false);
    }
}

void RedisConnection::becomeReady() {
    // Ready must come before the loop, or send() would put the commands back into waiting_.
    state_ = State::Ready;
    backOff_ = kFirstBackOff;
    std::vector<RedisCommand> waiting = std::move(waiting_);
    waiting_.clear();
    for (RedisCommand& command : waiting) send(std::move(command));
}

// Ends the connection at once: hiredis answers the commands in flight with no reply (Lost),
// now or, inside one of its callbacks, right after it.
void RedisConnection::drop() {
    if (redis_ == nullptr) return;
    redisAsyncContext* redis = redis_;
    // redisAsyncFree() may run the Lost callbacks before it returns. Closing makes a send() from
    // one of them answer NotSent instead of writing to the dying context.
    state_ = State::Closing;
    redisAsyncFree(redis);
    // hiredis reports a disconnect just for a connection that was established, so gone() is called
    // here too; if it already ran, redis_ is null and this call does nothing.
    gone(redis);
}

// `redis` ended (a failed connect, a lost connection, or ours dropped). Called more than once
// for one context; only the first counts.
void RedisConnection::gone(const redisAsyncContext* redis) {
    if (redis != redis_) return;
    redis_ = nullptr;
    state_ = State::Down;
    std::vector<RedisCommand> waiting = std::move(waiting_);
    waiting_.clear();
    for (RedisCommand& command : waiting) command.done(RedisFate::NotSent, nullptr);
    retryLater();
}

void RedisConnection::retryLater() {
    if (destroying_) return;
    // Arms with the present wait, then doubles it: 100, 200, 400, 800, then 1000 ms.
    retryTimer_.expires_after(backOff_);
    backOff_ = std::min<Clock::duration>(backOff_ * 2, kLongestBackOff);
    retryTimer_.async_wait([this](boost::system::error_code error) {
        if (!error && redis_ == nullptr) connect();
    });
}

void RedisConnection::dispatch(RedisCommand command, bool inFull) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    const auto add = [&](const std::string& text) {
        argv.push_back(text.data());
        lengths.push_back(text.size());
    };
    const std::string evalSha = "EVALSHA";
    const std::string eval = "EVAL";
    if (command.script) {
        add(inFull ? eval : evalSha);
        add(inFull ? scripts_[*command.script] : shas_[*command.script]);
    }
    for (const std::string& arg : command.args) add(arg);

    // argv points into the strings of command.args. Moving the vector hands over its buffer
    // without moving the strings, so the pointers stay good, and hiredis copies the bytes during
    // the call. The entry goes in at the back to match hiredis's own reply queue.
    pending_.push_back({std::move(command), Clock::now() + replyTimeout_, inFull});
    const int sent = redisAsyncCommandArgv(
        redis_,
        [](redisAsyncContext* redis, void* reply, void*) {
            connectionOf(redis).onReply(static_cast<redisReply*>(reply));
        },
        nullptr, static_cast<int>(argv.size()), argv.data(), lengths.data());
    if (sent != REDIS_OK) {
        // Removing the entry keeps pending_ in step with the replies to come. It is taken out
        // before `done` runs, since `done` may send another command.
        RedisCommand unsent = std::move(pending_.back().command);
        pending_.pop_back();
        unsent.done(RedisFate::NotSent, nullptr);
        return;
    }
    armDeadline();
}

// The reply to the oldest command in flight; none when the connection ended first.
void RedisConnection::onReply(redisReply* reply) {
    if (reply != nullptr) lastHeard_ = Clock::now();
    if (pending_.empty()) return;
    Pending entry = std::move(pending_.front());
    pending_.pop_front();
    // When a live connection is lost, these null replies come before the disconnect callback, so
    // Closing stops new sends on it. After a failed connect gone() has run already, and Down must
    // stay.
    if (reply == nullptr && state_ != State::Down) state_ = State::Closing;
    // Replies are matched by position alone. With A, B, C in flight and A timed out, expired_ is
    // 1: A's late reply is used up here, and the next one belongs to B.
    if (expired_ > 0) {
        --expired_;  // answered at its time-out already
        return;
    }
    if (reply == nullptr) {
        entry.command.done(RedisFate::Lost, nullptr);
        return;
    }
    // The resend joins the back of the pipeline, behind commands sent after it, and gets a fresh
    // deadline. inFull prevents a second resend. EVAL also caches the script on the server, so
    // later EVALSHA calls find it.
    if (!entry.inFull && entry.command.script && isNoScript(reply)) {
        dispatch(std::move(entry.command), true);
        return;
    }
    entry.command.done(RedisFate::Replied, reply);
}

// The timer runs while some command in flight is unanswered, set to the earliest deadline
// then; deadlines grow in send order, so later commands never need it set sooner.
void RedisConnection::armDeadline() {
    // A reply does not cancel the timer. With a time-out of 1000 ms, A sent at 0 and B at 300, it
    // is set for 1000; if A was answered meanwhile, onDeadline() finds nothing due and arms again
    // for 1300.
    if (deadlineArmed_ || expired_ >= pending_.size()) return;
    deadlineArmed_ = true;
    deadlineTimer_.expires_at(pending_[expired_].deadline);
    deadlineTimer_.async_wait([this](boost::system::error_code error) {
        deadlineArmed_ = false;
        if (!error) onDeadline();
    });
}

void RedisConnection::onDeadline() {
    const Clock::time_point now = Clock::now();
    while (expired_ < pending_.size() && pending_[expired_].deadline <= now) {
        if (state_ == State::Connecting) {
            drop();  // the set-up stalled
            return;
        }
        Pending& entry = pending_[expired_];
        // Counted before `done` runs, because `done` may send, and dispatch() then arms the timer
        // from pending_[expired_]. The entry itself stays queued to absorb its late reply.
        ++expired_;
        auto done = std::move(entry.command.done);
        entry.command.done = nullptr;
        done(RedisFate::TimedOut, nullptr);
    }
    armDeadline();
}

// Every kRedisCheckInterval: a PING when nothing is out, so a dead path shows before a request
// needs it; and a drop when something is out and nothing was heard for kRedisSilenceLimit.
void RedisConnection::check() {
    if (destroying_) return;
    checkTimer_.expires_after(kRedisCheckInterval);
    checkTimer_.async_wait([this](boost::system::error_code error) {
        if (error) return;
        if (redis_ != nullptr && !pending_.empty()) {
            // Silence counts from the later of the last reply and the oldest command's sending. If
            // the last reply was 10 s ago but the command left 0.2 s ago, the silence is 0.2 s and
            // the connection stays.
            const Clock::time_point sent = pending_.front().deadline - replyTimeout_;
            if (Clock::now() - std::max(lastHeard_, sent) >= kRedisSilenceLimit) drop();
        } else if (state_ == State::Ready) {
            // The result is ignored: what counts is that the reply renews lastHeard_, or that its
            // absence leaves an entry in pending_ for the next check.
            dispatch({std::nullopt, {"PING"}, [](RedisFate, const redisReply*) {}}, false);
        }
        check();
    });
}

RedisSubscriber::RedisSubscriber(boost::asio::io_context& context, std::string host,
                                 std::uint16_t port, std::string channel,
                                 std::function<void(const std::string&)> onMessage)
    : context_(context),
      host_(std::move(host)),
      port_(port),
      channel_(std::move(channel)),
      onMessage_(std::move(onMessage)),
      backOff_(kFirstBackOff),
      retryTimer_(context),
      checkTimer_(context) {
    boost::asio::post(context_, [this] {
        connect();
        check();
    });
}

bool RedisSubscriber::subscribed() const {
    // Kept as raw clock ticks so that it can be atomic. Relaxed loads suffice because the answer
    // is a snapshot and guards no other data.
    const Clock::time_point heard{Clock::duration(lastHeard_.load(std::memory_order_relaxed))};
    return subscribed_.load(std::memory_order_relaxed) && Clock::now() - heard < kRedisSilenceLimit;
}

RedisSubscriber::~RedisSubscriber() {
    // With destroying_ set and redis_ cleared before the free, callbacks run by redisAsyncFree()
    // reach onReply() and gone() without effect, so onMessage_ is not called.
    destroying_ = true;
    if (redis_ != nullptr) {
        redisAsyncContext* redis = redis_;
        redis_ = nullptr;
        redisAsyncFree(redis);
    }
}

void RedisSubscriber::connect() {
    if (destroying_) return;
    redis_ = redisAsyncConnect(host_.c_str(), port_);
    if (redis_ != nullptr && redis_->err == 0) {
        redis_->data = this;
        watchRedisSocket(*redis_);
        lastHeard_ = Clock::now().time_since_epoch().count();
        redisAsyncSetConnectCallback(redis_, [](const redisAsyncContext* redis, int status) {
            if (status != REDIS_OK) static_cast<RedisSubscriber*>(redis->data)->gone(redis);
        });
        redisAsyncSetDisconnectCallback(redis_, [](const redisAsyncContext* redis, int) {
            static_cast<RedisSubscriber*>(redis->data)->gone(redis);
        });
        attachRedisToAsio(*redis_, context_);
        if (subscribe()) return;
    }
    if (redis_ != nullptr) {
        redisAsyncContext* redis = redis_;
        // Cleared before the free, so a callback for this context no longer matches in gone(). The
        // gone(nullptr) below then matches the null redis_ and schedules the retry, also when no
        // context was made.
        redis_ = nullptr;
        redisAsyncFree(redis);
    }
    gone(nullptr);
}

bool RedisSubscriber::subscribe() {
    const char* argv[] = {"SUBSCRIBE", channel_.c_str()};
    const std::size_t lengths[] = {9, channel_.size()};
    // hiredis keeps this callback for the channel and calls it for each message and confirmation.
    // A repeated SUBSCRIBE sets the same one again.
    return redisAsyncCommandArgv(
               redis_,
               [](redisAsyncContext* redis, void* reply, void*) {
                   if (redis->data != nullptr) {
                       static_cast<RedisSubscriber*>(redis->data)
                           ->onReply(static_cast<const redisReply*>(reply));
                   }
               },
               nullptr, 2, argv, lengths) == REDIS_OK;
}

// The confirmations of the subscription (the first, then one for each check), and each
// message: arrays of "subscribe" or "message", the channel, and the count or the payload.
void RedisSubscriber::onReply(const redisReply* reply) {
    if (destroying_ || reply == nullptr || reply->type != REDIS_REPLY_ARRAY ||
        reply->elements != 3 || reply->element[0]->type != REDIS_REPLY_STRING) {
        return;
    }
    lastHeard_ = Clock::now().time_since_epoch().count();
    const std::string_view kind(reply->element[0]->str, reply->element[0]->len);
    if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING) {
        onMessage_(std::string(reply->element[2]->str, reply->element[2]->len));
    } else if (kind == "subscribe" && !subscribed_) {
        backOff_ = kFirstBackOff;
        if (subscribedBefore_) onMessage_("");
        subscribed_ = true;
        subscribedBefore_ = true;
    }
}

// Every kRedisCheckInterval: subscribes again (the server's confirmation shows it is there), or
// drops a connection silent for kRedisSilenceLimit; wakes everything while not subscribed.
void RedisSubscriber::check() {
    if (destroying_) return;
    checkTimer_.expires_after(kRedisCheckInterval);
    checkTimer_.async_wait([this](boost::system::error_code error) {
        if (error) return;
        const Clock::time_point heard{Clock::duration(lastHeard_.load())};
        // No command needs to be out here, since a subscribed connection is asked at each check.
        // lastHeard_ starts at the connect, so a connect or first confirmation that takes 1.5 s is
        // dropped as well.
        if (redis_ != nullptr && Clock::now() - heard >= kRedisSilenceLimit) {
            redisAsyncContext* redis = redis_;
            redisAsyncFree(redis);
            gone(redis);
        } else if (redis_ != nullptr && subscribed_) {
            subscribe();
        }
        // When a subscribed connection was dropped just above, gone() has already sent one "", so
        // onMessage_ must tolerate repeated wake-ups.
        if (!subscribed_) onMessage_("");
        check();
    });
}

// `redis` ended (or, null, a connect that could not start); only the first report of one
// context counts.
void RedisSubscriber::gone(const redisAsyncContext* redis) {
    // After a failed start both pointers are null and the call passes; a second report of an ended
    // context does not match and cannot double the back-off again.
    if (redis != redis_ || destroying_) return;
    redis_ = nullptr;
    if (subscribed_) onMessage_("");
    subscribed_ = false;
    retryTimer_.expires_after(backOff_);
    backOff_ = std::min<Clock::duration>(backOff_ * 2, kLongestBackOff);
    retryTimer_.async_wait([this](boost::system::error_code error) {
        if (!error && redis_ == nullptr) connect();
    });
}

}  // namespace lecternix::relay
