#pragma once

struct redisAsyncContext;

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace lecternix::relay {

// Drives a hiredis asynchronous context on `context`: hiredis's event hooks start and stop waits
// on a stream descriptor that wraps the context's socket without owning it (hiredis closes it).
// Reading waits for the socket to be readable; writing, once connected, runs in a handler posted
// to `context`, so that every command appended while the thread is busy goes out in one write,
// and waits for the socket only when a write stays unfinished. Everything runs on the threads
// of `context` (one thread for the relay's contexts); the adapter goes away with the hiredis
// context (its cleanup hook). False when `redis` has an adapter already.
bool attachRedisToAsio(redisAsyncContext& redis, boost::asio::io_context& context);

}  // namespace lecternix::relay
