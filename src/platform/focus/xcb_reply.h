#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

namespace lecternix {

// XCB allocates replies, errors and events with malloc.
struct FreeWithFree {
    void operator()(void* block) const { std::free(block); }  // NOLINT: allocated by XCB
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeWithFree>;

// The reply to one request; none when the server answered with an error (a window gone, a
// request refused), which is freed here instead of going to the connection's event queue, or
// when the connection broke.
template <typename Reply, typename Cookie>
ReplyPtr<Reply> replyOf(xcb_connection_t* xcb, Cookie cookie,
                        Reply* (*read)(xcb_connection_t*, Cookie, xcb_generic_error_t**)) {
    xcb_generic_error_t* error = nullptr;
    ReplyPtr<Reply> reply(read(xcb, cookie, &error));
    std::free(error);  // NOLINT: allocated by XCB
    return reply;
}

}  // namespace lecternix
