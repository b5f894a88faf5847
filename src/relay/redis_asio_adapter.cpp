#include "relay/redis_asio_adapter.h"

#include <hiredis/async.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <memory>

namespace lecternix::relay {

namespace {

namespace asio = boost::asio;

// Owned by itself while hiredis holds it (`self_`, dropped by the cleanup hook) and by each
// handler it has started, so a handler that runs after the cleanup finds `redis_` empty.
class Adapter : public std::enable_shared_from_this<Adapter> {
public:
    Adapter(redisAsyncContext& redis, asio::io_context& context)
        : redis_(&redis), descriptor_(context, redis.c.fd) {}

    static void attach(redisAsyncContext& redis, asio::io_context& context) {
        auto adapter = std::make_shared<Adapter>(redis, context);
        adapter->self_ = adapter;
        redis.ev.data = adapter.get();
        redis.ev.addRead = [](void* data) { of(data).addRead(); };
        redis.ev.delRead = [](void* data) { of(data).reading_ = false; };
        redis.ev.addWrite = [](void* data) { of(data).addWrite(); };
        redis.ev.delWrite = [](void* data) { of(data).writing_ = false; };
        redis.ev.cleanup = [](void* data) { of(data).cleanup(); };
        // A connect in progress ends when the socket turns writable.
        adapter->addWrite();
    }

private:
    static Adapter& of(void* data) { return *static_cast<Adapter*>(data); }

    void addRead() {
        reading_ = true;
        if (!readWaiting_) waitRead();
    }

    void waitRead() {
        readWaiting_ = true;
        descriptor_.async_wait(
            asio::posix::stream_descriptor::wait_read,
            [self = shared_from_this()](boost::system::error_code error) {
                self->readWaiting_ = false;
                if (error || self->redis_ == nullptr || !self->reading_) return;
                redisAsyncHandleRead(self->redis_);
                if (self->redis_ != nullptr && self->reading_ && !self->readWaiting_) {
                    self->waitRead();
                }
            });
    }

    void addWrite() {
        writing_ = true;
        if (writeWaiting_) return;
        writeWaiting_ = true;
        if (redis_->c.flags & REDIS_CONNECTED) {
            asio::post(descriptor_.get_executor(), [self = shared_from_this()] { self->write(); });
            return;
        }
        waitWrite();
    }

    void waitWrite() {
        descriptor_.async_wait(asio::posix::stream_descriptor::wait_write,
                               [self = shared_from_this()](boost::system::error_code error) {
                                   if (error) {
                                       self->writeWaiting_ = false;
                                       return;
                                   }
                                   self->write();
                               });
    }

    // hiredis clears `writing_` through delWrite once its buffer is out; a write left
    // unfinished (the socket's buffer full) waits for room.
    void write() {
        if (redis_ == nullptr || !writing_) {
            writeWaiting_ = false;
            return;
        }
        redisAsyncHandleWrite(redis_);
        if (redis_ != nullptr && writing_) {
            waitWrite();
            return;
        }
        writeWaiting_ = false;
    }

    void cleanup() {
        redis_ = nullptr;
        reading_ = false;
        writing_ = false;
        descriptor_.release();  // cancels the waits; hiredis closes the socket
        const std::shared_ptr<Adapter> last = std::move(self_);
    }

    redisAsyncContext* redis_;
    asio::posix::stream_descriptor descriptor_;
    std::shared_ptr<Adapter> self_;
    bool reading_ = false;
    bool writing_ = false;
    bool readWaiting_ = false;
    bool writeWaiting_ = false;
};

}  // namespace

bool attachRedisToAsio(redisAsyncContext& redis, asio::io_context& context) {
    if (redis.ev.data != nullptr) return false;
    Adapter::attach(redis, context);
    return true;
}

}  // namespace lecternix::relay
