#include "platform/curl/curl_http_client.h"

#include <curl/curl.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <optional>
#include <utility>

namespace lecternix {

namespace {

// Calls `handler` once, keeping any exception inside the client.
void deliver(HttpClient::ReplyHandler& handler, HttpReply reply) {
    // An empty handler is allowed: the request still runs and its reply is dropped.
    if (!handler) return;
    try {
        handler(std::move(reply));
    } catch (...) {
    }
}

HttpReply failed(HttpFailure failure) {
    HttpReply reply;
    reply.failure = failure;
    return reply;
}

// What failed, from libcurl's result and the connect's errno.
HttpFailure failureOf(CURLcode result, long osErrno) {
    switch (result) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpFailure::NoNetwork;
        // libcurl gives one code for every failed connect, so the errno tells them apart:
        // ECONNREFUSED means a host answered but nothing listens there, while an unreachable
        // network falls through to `NoNetwork`.
        case CURLE_COULDNT_CONNECT:
            if (osErrno == ECONNREFUSED) return HttpFailure::ConnectionRefused;
            if (osErrno == ETIMEDOUT) return HttpFailure::TimedOut;
            return HttpFailure::NoNetwork;
        case CURLE_OPERATION_TIMEDOUT:
            return HttpFailure::TimedOut;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return HttpFailure::Tls;
        // Also reached by a reply over the size limit and by the code `run` passes for transfers
        // cut off at shutdown.
        default:
            return HttpFailure::Other;
    }
}

// Retry-After as seconds from now: delta-seconds, or an HTTP date less the current time.
std::optional<std::chrono::seconds> retryAfterOf(CURL* easy) {
    curl_header* header = nullptr;
    // Index 0 with request -1 asks for the first such header of the last response. The result
    // belongs to the easy handle, so it must be read before that handle is cleaned up.
    if (curl_easy_header(easy, "Retry-After", 0, CURLH_HEADER, -1, &header) != CURLHE_OK ||
        header == nullptr || header->value == nullptr) {
        return std::nullopt;
    }
    const std::string_view value(header->value);
    if (value.empty()) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // A day is the longest wait worth keeping; longer texts are cut there.
        constexpr long long kLongest = 24LL * 3600;
        long long seconds = 0;
        for (char c : value) {
            // Capping at every digit keeps the sum from overflowing however long the text is.
            // "120" goes 1, 12, 120; "999999" reaches 9999, is cut to 86400 at the fifth digit and
            // stays there.
            seconds = std::min(kLongest, seconds * 10 + (c - '0'));
        }
        return std::chrono::seconds(seconds);
    }
    const std::time_t at = curl_getdate(header->value, nullptr);
    // Text that is neither digits nor a date counts as no header at all.
    if (at == -1) return std::nullopt;
    const std::time_t now = std::time(nullptr);
    // A date already past gives 0, not a negative wait.
    return std::chrono::seconds(at > now ? at - now : 0);
}

// Sets what libcurl has no option for on each new connection's socket: the probe count and
// TCP_USER_TIMEOUT (the milliseconds in `clientp`). A refusal leaves the system's values; the
// connection is made anyway.
int tuneSocket(void* clientp, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    const auto* deadPathAfter = static_cast<const std::chrono::milliseconds*>(clientp);
    const int probes = 2;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    const auto timeout = static_cast<unsigned int>(deadPathAfter->count());
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
    return CURL_SOCKOPT_OK;
}

// Compares without regard to case, as HTTP header names require; names of different length are
// never equal. The casts matter because `std::tolower` is undefined for negative `char` values.
bool sameHeaderName(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

// Owns what one request needs while libcurl works on it. libcurl keeps raw pointers to this object
// and to `headers`, so it must stay at one address and outlive the easy handle's use; the
// destructor therefore frees the handle before the list.
struct CurlHttpClient::Transfer {
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string reply;
    std::size_t maxReplyBytes = 0;
    ReplyHandler handler;

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t bytes = size * count;
        // `reply` never grows past the limit, so the subtraction cannot wrap. With a limit of 1000
        // and 900 bytes held, 100 more are taken and 101 are refused; returning fewer bytes than
        // were given makes libcurl fail the transfer.
        if (bytes > transfer->maxReplyBytes - transfer->reply.size()) return 0;  // aborts it
        transfer->reply.append(data, bytes);
        return bytes;
    }

    // Adds "Name: value", false when libcurl is out of memory.
    bool addHeader(const std::string& line) {
        // A failed append returns null and leaves the old list intact, so `headers` is replaced
        // only on success and the destructor can still free it.
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (grown == nullptr) return false;
        headers = grown;
        return true;
    }
};

CurlHttpClient::CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {
        multi_ = curl_multi_init();
    }
    if (multi_ != nullptr) {
        curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options_.maxCachedConnections);
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, options_.maxConnectionsPerHost);
    }
    // Started last, since `run` reads `multi_` and `options_` without the lock.
    worker_ = std::thread([this] { run(); });
}

// Must not run inside a handler, because the worker cannot join itself. The join comes before the
// multi handle is freed, as the worker uses it until it has finished the open transfers.
CurlHttpClient::~CurlHttpClient() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    wake_.notify_all();
    worker_.join();
    if (multi_ != nullptr) {
        curl_multi_cleanup(multi_);
        curl_global_cleanup();
    }
}

void CurlHttpClient::send(HttpRequest request, ReplyHandler handler) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back({std::move(request), std::move(handler)});
    }
    // The worker sleeps either in `curl_multi_poll` or on `wake_`, depending on whether there is a
    // multi handle. A wakeup sent before the poll begins is not lost: the next poll returns at
    // once.
    if (multi_ != nullptr) curl_multi_wakeup(multi_);
    wake_.notify_all();
}

void CurlHttpClient::run() {
    for (;;) {
        std::deque<Pending> incoming;
        bool stopping = false;
        {
            std::unique_lock lock(mutex_);
            // Without a multi handle there is no poll to sleep in, so the loop waits here instead
            // of spinning.
            if (multi_ == nullptr) {
                wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            }
            // Taking the whole queue and the stop flag under one lock lets the handlers below run
            // unlocked.
            incoming.swap(queue_);
            stopping = stopping_;
        }
        for (Pending& pending : incoming) {
            if (stopping) {
                deliver(pending.handler, failed(HttpFailure::Other));
                continue;
            }
            // Out of memory while setting a transfer up fails that request only.
            ReplyHandler fallback = pending.handler;
            // `pending` is moved from here, so the copy in `fallback` is what can still answer if
            // setup throws.
            try {
                startTransfer(std::move(pending));
            } catch (...) {
                deliver(fallback, failed(HttpFailure::Other));
            }
        }
        if (stopping) break;
        if (multi_ == nullptr) continue;

        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                // Both arguments are read from `message` before the call, which matters because
                // removing the handle inside `finishTransfer` invalidates the message.
                finishTransfer(message->easy_handle, message->data.result);
            }
        }
        // Sleeps until a socket is ready, a libcurl timer is due or `send` wakes it.
        curl_multi_poll(multi_, nullptr, 0, 10000, nullptr);
    }
    while (!active_.empty()) finishTransfer(active_.begin()->first, CURLE_ABORTED_BY_CALLBACK);
}

void CurlHttpClient::startTransfer(Pending pending) {
    auto transfer = std::make_unique<Transfer>();
    transfer->handler = std::move(pending.handler);
    transfer->maxReplyBytes = options_.maxReplyBytes;
    const HttpRequest& request = pending.request;

    bool ok = multi_ != nullptr && (transfer->easy = curl_easy_init()) != nullptr;
    bool callerSetAccept = false;
    bool callerSetExpect = false;
    for (const auto& [name, value] : request.headers) {
        callerSetAccept = callerSetAccept || sameHeaderName(name, "Accept");
        callerSetExpect = callerSetExpect || sameHeaderName(name, "Expect");
        ok = ok && transfer->addHeader(name + ": " + value);
    }
    // An empty value switches off a header libcurl would add by itself.
    if (!callerSetAccept) ok = ok && transfer->addHeader("Accept:");
    if (!callerSetExpect) ok = ok && transfer->addHeader("Expect:");
    if (!ok) {
        deliver(transfer->handler, failed(HttpFailure::Other));
        return;
    }

    CURL* easy = transfer->easy;
    const long timeoutMs = static_cast<long>(std::max<std::chrono::milliseconds::rep>(
        1, std::min<std::chrono::milliseconds::rep>(request.timeout.count(), 24L * 3600 * 1000)));
    bool set = curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (!options_.extraCaFile.empty()) {
        set =
            set && curl_easy_setopt(easy, CURLOPT_CAINFO, options_.extraCaFile.c_str()) == CURLE_OK;
    }
    set = set && curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                                  static_cast<long>(CURL_HTTP_VERSION_1_1)) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs) == CURLE_OK;
    if (request.freshConnection) {
        set = set && curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L) == CURLE_OK;
    }
    if (request.connectTimeout) {
        const long connectMs = static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(
            request.connectTimeout->count(), 1, timeoutMs));
        set = set && curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs) == CURLE_OK;
    }
    if (options_.deadPathAfter.count() > 0) {
        set = set && curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L) == CURLE_OK;
        set = set && curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 1L) == CURLE_OK;
        set = set && curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 1L) == CURLE_OK;
        set = set && curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &tuneSocket) == CURLE_OK;
        set =
            set && curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &options_.deadPathAfter) == CURLE_OK;
    }
    set = set && curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                                  static_cast<curl_off_t>(options_.maxReplyBytes)) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::write) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get()) == CURLE_OK;
    set = set && curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get()) == CURLE_OK;
    if (request.method == "POST") {
        set = set && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                      static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
        set =
            set && curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str()) == CURLE_OK;
    } else if (request.method != "GET") {
        set = set &&
              curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
        if (!request.body.empty()) {
            set = set && curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                          static_cast<curl_off_t>(request.body.size())) == CURLE_OK;
            set = set &&
                  curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str()) == CURLE_OK;
        }
    }
    if (!set) {
        deliver(transfer->handler, failed(HttpFailure::Other));
        return;
    }
    Transfer& added = *active_.emplace(easy, std::move(transfer)).first->second;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        ReplyHandler handler = std::move(added.handler);
        active_.erase(easy);
        deliver(handler, failed(HttpFailure::Other));
    }
}

void CurlHttpClient::finishTransfer(void* easy, int result) {
    const auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::unique_ptr<Transfer> transfer = std::move(found->second);
    active_.erase(found);
    // The handle must leave the multi handle before `transfer` goes out of scope and cleans it up;
    // its reply details remain readable until then.
    curl_multi_remove_handle(multi_, easy);
    HttpReply reply;
    // Any HTTP status counts as success here: a 503 with "Retry-After: 120" gives status 503, its
    // body and 120 seconds. On failure, a partly received body is dropped.
    if (result == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        reply.status = static_cast<int>(status);
        reply.body = std::move(transfer->reply);
        reply.retryAfter = retryAfterOf(transfer->easy);
    } else {
        long osErrno = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &osErrno);
        reply.failure = failureOf(static_cast<CURLcode>(result), osErrno);
    }
    deliver(transfer->handler, std::move(reply));
}

}  // namespace lecternix
