#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/http_client.h"

namespace lecternix {

struct CurlHttpClientOptions {
    // A PEM bundle trusted in addition to the system's CAs; empty for the system's CAs only.
    std::string extraCaFile;
    // A reply body longer than this many bytes fails the transfer.
    std::size_t maxReplyBytes = 1024 * 1024;
    // Idle connections kept open for reuse, over all hosts.
    long maxCachedConnections = 8;
    // Transfers beyond this many to one host wait for a free connection; 0 for no limit. No
    // limit by default, so that requests stuck on a dead connection never hold up new ones.
    long maxConnectionsPerHost = 0;
    // How soon a connection whose path stopped carrying anything fails (a NAT that forgot it,
    // a roam, a wake from suspend): TCP keepalive probes after one second of silence, one a
    // second, and TCP_USER_TIMEOUT gives the connection up once nothing came back for this
    // long, with sent data or probes unanswered. 0 keeps the system's defaults (hours).
    std::chrono::milliseconds deadPathAfter{0};
};

// HTTP(S) client on one libcurl multi handle, driven by one worker thread of its own. Requests
// are handed over through a locked queue; connections (and TLS sessions) are reused across
// requests. HTTP/1.1 only, so a stalled request holds up its own connection and no other. Peer
// and host verification are always on; redirects are not followed. libcurl keeps
// no response cache, so every request, `bypassCache` or not, is answered by the server.
// Destroying the client stops the worker: transfers still open end with HttpFailure::Other.
// With `deadPathAfter`, every connection is probed while it is open, busy or idle.
class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(CurlHttpClientOptions options = {});
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    void send(HttpRequest request, ReplyHandler handler) override;

private:
    struct Pending {
        HttpRequest request;
        ReplyHandler handler;
    };
    struct Transfer;

    void run();
    void startTransfer(Pending pending);
    // `result` is the transfer's CURLcode.
    void finishTransfer(void* easy, int result);

    const CurlHttpClientOptions options_;
    void* multi_ = nullptr;  // the CURLM handle

    std::mutex mutex_;
    std::condition_variable wake_;  // used only when the multi handle could not be made
    std::deque<Pending> queue_;
    bool stopping_ = false;

    // Worker thread only.
    std::unordered_map<void*, std::unique_ptr<Transfer>> active_;  // by CURL handle

    std::thread worker_;
};

}  // namespace lecternix
