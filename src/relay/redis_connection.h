#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

struct redisAsyncContext;
struct redisReply;

namespace lecternix::relay {

using Clock = std::chrono::steady_clock;

// How often a Redis connection checks that the server still answers, and how long it may stay
// silent while it is asked something before it is dropped and made again.
inline constexpr std::chrono::milliseconds kRedisCheckInterval{500};
inline constexpr std::chrono::milliseconds kRedisSilenceLimit{1500};

// How a command sent on a RedisConnection ended.
enum class RedisFate {
    Replied,   // with the server's reply (which may be an error reply)
    TimedOut,  // sent, and no reply within the reply time-out: it may run yet, or may have run
    Lost,      // sent, and the connection ended before its reply: it may have run
    NotSent,   // never sent: no connection, or too many commands in flight
};

// One command. With `script` (an index into the connection's scripts) it is sent as EVALSHA of
// that script followed by `args` (key count, keys, arguments), else `args` is the command.
struct RedisCommand {
    std::optional<std::size_t> script;
    std::vector<std::string> args;
    // Called exactly once, on the connection's thread; the reply only with Replied, and valid
    // during the call only.
    std::function<void(RedisFate, const redisReply*)> done;
};

// "7.0.15" and so on from the text of INFO server: none when the server is at least 7.0 (the
// scripts use EXPIRE ... NX), else why it cannot be used.
std::optional<std::string> redisVersionProblem(std::string_view infoServer);

// One connection to Redis, driven by one io_context with one thread, used only on that thread.
//
// Commands are pipelined: each is written as it comes (commands that come while the thread is
// busy leave in one write) and the replies come back in order. Every command has its own
// reply time-out counted from when it was sent: at the time-out it alone is answered TimedOut;
// its reply, if it comes later, is dropped, and the connection and the commands behind it go
// on. A connection is ready once the server answered INFO with a version it can use and took
// the scripts (SCRIPT LOAD); commands that come while it connects wait for that, commands that
// come while it is down are answered NotSent. A lost connection, or one that cannot be made,
// is made again after a back-off of 100 ms doubling to 1 s; a script the server forgot
// (NOSCRIPT: it was not run) is sent once more in full with EVAL.
//
// A connection that stops answering without closing (a NAT or firewall dropped it) is noticed:
// an idle one sends PING every kRedisCheckInterval, and one that has heard nothing for
// kRedisSilenceLimit while a command is out is dropped and made again. The socket also has TCP
// keepalive and TCP_USER_TIMEOUT, for the kernel to end a path that lost its peer.
class RedisConnection {
public:
    // Connects to `host`:`port` once `context` runs (commands sent meanwhile wait for it).
    // `scripts` are Lua texts.
    RedisConnection(boost::asio::io_context& context, std::string host, std::uint16_t port,
                    std::vector<std::string> scripts, Clock::duration replyTimeout);
    // Call only while `context` does not run. Commands in flight are answered Lost, waiting
    // ones NotSent.
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // On the context's thread only.
    void send(RedisCommand command);
    // True on the thread that runs the connection's context.
    bool runsHere() const;
    boost::asio::io_context& context() const { return context_; }

private:
    enum class State { Down, Connecting, Ready, Closing };
    struct Pending {
        RedisCommand command;
        Clock::time_point deadline;
        bool inFull = false;  // sent as EVAL with the script's text
    };

    void connect();
    void setUp();
    void becomeReady();
    void drop();
    void gone(const redisAsyncContext* redis);
    void retryLater();
    void dispatch(RedisCommand command, bool inFull);
    void onReply(redisReply* reply);
    void armDeadline();
    void onDeadline();
    void check();

    boost::asio::io_context& context_;
    const std::string host_;
    const std::uint16_t port_;
    const std::vector<std::string> scripts_;
    const Clock::duration replyTimeout_;
    std::vector<std::string> shas_;  // of `scripts_`, loaded on this connection
    redisAsyncContext* redis_ = nullptr;
    // Connecting from the start: commands sent before the posted first connect runs wait for it.
    State state_ = State::Connecting;
    std::deque<Pending> pending_;        // sent, in order; the replies come in this order
    std::size_t expired_ = 0;            // leading entries of `pending_` answered at their time-out
    std::vector<RedisCommand> waiting_;  // came while connecting
    std::size_t setupLeft_ = 0;          // replies the set-up still awaits
    Clock::duration backOff_;
    bool deadlineArmed_ = false;
    bool destroying_ = false;
    Clock::time_point lastHeard_;  // the last reply, or the connect
    boost::asio::steady_timer deadlineTimer_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer checkTimer_;
};

// A connection subscribed to one channel, driven like RedisConnection on one context's thread
// and made again after a back-off when lost. Each message's payload goes to `onMessage`; so do
// "" when the connection is lost and "" when a subscription made again is confirmed, for the
// messages that were missed in between, and "" at every kRedisCheckInterval while there is no
// subscription (nothing else would wake a change made meanwhile). `onMessage` runs on the
// context's thread.
//
// A subscription can die without a word (a NAT or firewall drops the idle connection): every
// kRedisCheckInterval the subscriber subscribes again to its channel, which the server confirms
// on a live connection (hiredis takes no PING on a subscribed connection), and one that has
// heard nothing for kRedisSilenceLimit is dropped and made again.
class RedisSubscriber {
public:
    RedisSubscriber(boost::asio::io_context& context, std::string host, std::uint16_t port,
                    std::string channel, std::function<void(const std::string&)> onMessage);
    // Call only while `context` does not run.
    ~RedisSubscriber();
    RedisSubscriber(const RedisSubscriber&) = delete;
    RedisSubscriber& operator=(const RedisSubscriber&) = delete;

    // True while the subscription is confirmed and the server was heard within
    // kRedisSilenceLimit; from any thread.
    bool subscribed() const;

private:
    void connect();
    bool subscribe();
    void onReply(const redisReply* reply);
    void gone(const redisAsyncContext* redis);
    void check();

    boost::asio::io_context& context_;
    const std::string host_;
    const std::uint16_t port_;
    const std::string channel_;
    const std::function<void(const std::string&)> onMessage_;
    redisAsyncContext* redis_ = nullptr;
    std::atomic<bool> subscribed_ = false;  // this connection's subscription is confirmed
    bool subscribedBefore_ = false;         // some connection's was
    bool destroying_ = false;
    // The last reply on this connection, or its connect (steady clock ticks).
    std::atomic<Clock::rep> lastHeard_ = 0;
    Clock::duration backOff_;
    boost::asio::steady_timer retryTimer_;
    boost::asio::steady_timer checkTimer_;
};

}  // namespace lecternix::relay
