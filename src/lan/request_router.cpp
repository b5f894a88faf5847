#include "lan/request_router.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <uriparser/Uri.h>
#include <nlohmann/json.hpp>

#include "dispatch/command.h"
#include "lan/handset_page.h"
#include "lan/lan_responses.h"
#include "lan/pointer_channel.h"
#include "lan/request_framing.h"
#include "lan/slide_snapshot.h"
#include "lan/utf8.h"
#include "product/product_facts.h"
#include "text/text_checks.h"

namespace lecternix {

namespace {

// The CORS preflight answer: no Content-Type, Content-Length or body.
constexpr std::string_view kPreflightResponse =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Connection: close\r\n"
    "\r\n";

constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kHeadEnd = "\r\n\r\n";

// A bump allocator for uriparser's parse of one request: the few nodes of a phone's target come
// from a buffer on the stack, so routing a command allocates nothing; a target with very many
// segments takes the rest from the heap. Every block carries its size, for realloc.
class ParseArena {
public:
    ParseArena() {
        manager_.malloc = [](UriMemoryManager* m, std::size_t size) {
            return static_cast<ParseArena*>(m->userData)->allocate(size);
        };
        manager_.calloc = [](UriMemoryManager* m, std::size_t count, std::size_t size) -> void* {
            if (size != 0 && count > SIZE_MAX / size) return nullptr;
            void* block = static_cast<ParseArena*>(m->userData)->allocate(count * size);
            if (block != nullptr) std::memset(block, 0, count * size);
            return block;
        };
        manager_.realloc = [](UriMemoryManager* m, void* block, std::size_t size) {
            return static_cast<ParseArena*>(m->userData)->reallocate(block, size);
        };
        manager_.reallocarray = [](UriMemoryManager* m, void* block, std::size_t count,
                                   std::size_t size) -> void* {
            if (size != 0 && count > SIZE_MAX / size) return nullptr;
            return static_cast<ParseArena*>(m->userData)->reallocate(block, count * size);
        };
        manager_.free = [](UriMemoryManager* m, void* block) {
            static_cast<ParseArena*>(m->userData)->release(block);
        };
        manager_.userData = this;
    }
    ParseArena(const ParseArena&) = delete;
    ParseArena& operator=(const ParseArena&) = delete;

    UriMemoryManager* manager() { return &manager_; }

private:
    static constexpr std::size_t kHeader = alignof(std::max_align_t);

    void* allocate(std::size_t size) {
        const std::size_t total = kHeader + (size + kHeader - 1) / kHeader * kHeader;
        unsigned char* block = nullptr;
        if (total <= buffer_.size() - used_) {
            block = buffer_.data() + used_;
            used_ += total;
        } else {
            block = static_cast<unsigned char*>(std::malloc(total));  // NOLINT
            if (block == nullptr) return nullptr;
        }
        std::memcpy(block, &size, sizeof size);
        return block + kHeader;
    }

    void* reallocate(void* block, std::size_t size) {
        if (block == nullptr) return allocate(size);
        std::size_t old = 0;
        std::memcpy(&old, static_cast<unsigned char*>(block) - kHeader, sizeof old);
        void* moved = allocate(size);
        if (moved == nullptr) return nullptr;
        std::memcpy(moved, block, std::min(old, size));
        release(block);
        return moved;
    }

    void release(void* block) {
        if (block == nullptr) return;
        unsigned char* start = static_cast<unsigned char*>(block) - kHeader;
        if (start >= buffer_.data() && start < buffer_.data() + buffer_.size()) return;
        std::free(start);  // NOLINT
    }

    UriMemoryManager manager_{};
    // Left uninitialised: clearing it would cost more than the parse that uses a tenth of it.
    alignas(std::max_align_t) std::array<unsigned char, 2048> buffer_;  // NOLINT

    std::size_t used_ = 0;
};

// Owns the members uriparser allocates for one parse.
class ParsedUri {
public:
    explicit ParsedUri(ParseArena& arena) : arena_(arena) {}
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;
    ~ParsedUri() {
        if (parsed_) uriFreeUriMembersMmA(&uri_, arena_.manager());
    }

    // False when `text` is not a valid RFC 3986 URI.
    bool parse(std::string_view text) {
        const char* errorPosition = nullptr;
        parsed_ = uriParseSingleUriExMmA(&uri_, text.data(), text.data() + text.size(),
                                         &errorPosition, arena_.manager()) == URI_SUCCESS;
        return parsed_;
    }

    const UriUriA& uri() const { return uri_; }

private:
    ParseArena& arena_;
    UriUriA uri_{};
    bool parsed_ = false;
};

// The method and the target: the first two words of the request line, which is cut at spaces
// with empty pieces dropped. None when the line has fewer than two words; later words are
// ignored, so they are not even looked for.
std::optional<std::pair<std::string_view, std::string_view>> methodAndTarget(
    std::string_view request) {
    const std::string_view line = request.substr(0, request.find(kLineBreak));
    std::string_view words[2];
    std::size_t found = 0;
    std::size_t start = 0;
    while (start < line.size() && found < 2) {
        std::size_t end = line.find(' ', start);
        if (end == std::string_view::npos) end = line.size();
        if (end > start) words[found++] = line.substr(start, end - start);
        start = end + 1;
    }
    if (found < 2) return std::nullopt;
    return std::pair{words[0], words[1]};
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes `text` in place ("+" stays "+") and returns the decoded bytes, a prefix of
// `text`; none when they are not valid UTF-8. `text` comes from a successful strict parse, so
// every "%" there is followed by two hexadecimal digits.
std::optional<std::string_view> decodeInPlace(std::span<char> text) {
    std::size_t out = 0;
    bool ascii = true;
    for (std::size_t in = 0; in < text.size(); ++in, ++out) {
        if (text[in] == '%' && in + 2 < text.size() && hexValue(text[in + 1]) >= 0 &&
            hexValue(text[in + 2]) >= 0) {
            text[out] = static_cast<char>(hexValue(text[in + 1]) * 16 + hexValue(text[in + 2]));
            in += 2;
        } else {
            text[out] = text[in];
        }
        ascii = ascii && static_cast<unsigned char>(text[out]) < 0x80;
    }
    const std::string_view decoded(text.data(), out);
    if (!ascii && !isValidUtf8(decoded)) return std::nullopt;
    return decoded;
}

// The decoded path, kept only as far as it can still be one of the router's routes (every route
// is shorter than `kRoutePathLimit`); a longer path compares unequal to all of them.
class RoutePath {
public:
    static constexpr std::size_t kRoutePathLimit = 32;

    void append(char c) {
        if (size_ < bytes_.size()) bytes_[size_] = c;
        ++size_;
    }
    void append(std::string_view text) {
        for (const char c : text) append(c);
    }
    bool operator==(std::string_view route) const {
        return size_ <= bytes_.size() && std::string_view(bytes_.data(), size_) == route;
    }

private:
    std::array<char, kRoutePathLimit> bytes_{};
    std::size_t size_ = 0;
};

// What the router needs of the URL: the decoded path, and the decoded values of the first "k"
// and the first "cmd" query items (empty when there is none or it has no "=").
struct RequestUrl {
    RoutePath path;
    std::string_view key;
    std::string_view command;
};

// Cuts the raw `query` at each "&" and each item at its first "=", decodes both halves in place
// and keeps the first "k" and the first "cmd" values in `url`; false when an item does not
// decode to UTF-8.
bool takeQuery(std::span<char> query, RequestUrl& url) {
    bool keyFound = false;
    bool commandFound = false;
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::string_view rest(query.data() + start, query.size() - start);
        const std::size_t length = std::min(rest.find('&'), rest.size());
        const std::size_t equals = std::min(rest.substr(0, length).find('='), length);
        const std::optional<std::string_view> name = decodeInPlace(query.subspan(start, equals));
        const std::optional<std::string_view> value =
            equals == length
                ? std::optional<std::string_view>(std::string_view{})
                : decodeInPlace(query.subspan(start + equals + 1, length - equals - 1));
        if (!name || !value) return false;
        if (!keyFound && *name == "k") {
            keyFound = true;
            url.key = *value;
        } else if (!commandFound && *name == "cmd") {
            commandFound = true;
            url.command = *value;
        }
        start += length + 1;
    }
    return true;
}

// What RFC 3986 allows unescaped in a path segment (pchar less "%": unreserved, sub-delims,
// ":" and "@"), and so, with "/" and "?", in a query or a fragment.
constexpr std::array<bool, 256> kSegmentCharacters = [] {
    std::array<bool, 256> allowed{};
    for (int c = 'a'; c <= 'z'; ++c) allowed[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) allowed[static_cast<std::size_t>(c)] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[static_cast<std::size_t>(c)] = true;
    for (const char c : std::string_view("-._~!$&'()*+,;=:@")) {
        allowed[static_cast<unsigned char>(c)] = true;
    }
    return allowed;
}();

// The outcome of the quick parse: a URL, a URL whose escapes are not UTF-8 (none), or a target
// the quick parse leaves to uriparser (the empty outer optional).
using QuickParse = std::optional<std::optional<RequestUrl>>;

// The target a phone sends: "/" path, then "?" query and "#" fragment, each made only of the
// characters RFC 3986 allows there and well-formed escapes. "http://localhost" followed by such
// a target is always a valid URI whose path is the target's path, so it is read here without
// uriparser. Any other target is left to uriparser, untouched: `target` is decoded in place only
// once the quick parse has decided.
QuickParse parseOriginForm(std::span<char> target) {
    if (target.empty() || target[0] != '/') return std::nullopt;
    std::size_t queryStart = target.size();
    std::size_t fragmentStart = target.size();
    for (std::size_t i = 0; i < target.size(); ++i) {
        const auto c = static_cast<unsigned char>(target[i]);
        if (kSegmentCharacters[c] || c == '/') continue;
        if (c == '%') {
            if (i + 2 >= target.size() || hexValue(target[i + 1]) < 0 ||
                hexValue(target[i + 2]) < 0) {
                return std::nullopt;
            }
            i += 2;
        } else if (c == '?') {
            // The first one starts the query; inside a query or a fragment it stands for itself.
            if (queryStart == target.size() && fragmentStart == target.size()) queryStart = i;
        } else if (c == '#' && fragmentStart == target.size()) {
            fragmentStart = i;
        } else {
            return std::nullopt;
        }
    }
    RequestUrl url;
    const std::optional<std::string_view> path =
        decodeInPlace(target.subspan(0, std::min(queryStart, fragmentStart)));
    if (!path) return std::optional<RequestUrl>();
    url.path.append(*path);
    if (queryStart < fragmentStart) {
        const std::span<char> query =
            target.subspan(queryStart + 1, fragmentStart - queryStart - 1);
        if (!takeQuery(query, url)) return std::optional<RequestUrl>();
    }
    return std::optional<RequestUrl>(url);
}

// "http://localhost" + target, parsed strictly and decoded in place in `text`, which must hold
// exactly that with the target from `targetStart`; none when it is not a valid URI or a percent
// escape in the path or in any query item decodes to bytes that are not UTF-8. The views in the
// result point into `text`.
std::optional<RequestUrl> parseRequestUrl(std::span<char> text, std::size_t targetStart) {
    if (QuickParse quick = parseOriginForm(text.subspan(targetStart))) return *quick;
    ParseArena arena;
    ParsedUri parsed(arena);
    if (!parsed.parse(std::string_view(text.data(), text.size()))) return std::nullopt;
    const UriUriA& uri = parsed.uri();
    // The parse's ranges point into `text`; these are the same bytes, writable.
    const auto writable = [&text](const UriTextRangeA& range) {
        if (range.first == nullptr) return std::span<char>{};
        return text.subspan(static_cast<std::size_t>(range.first - text.data()),
                            static_cast<std::size_t>(range.afterLast - range.first));
    };

    RequestUrl url;
    // With an authority the path is empty or "/" + segment, once per segment.
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr;
         segment = segment->next) {
        const std::optional<std::string_view> decoded = decodeInPlace(writable(segment->text));
        if (!decoded) return std::nullopt;
        url.path.append('/');
        url.path.append(*decoded);
    }
    if (uri.query.first != nullptr && !takeQuery(writable(uri.query), url)) return std::nullopt;
    return url;
}

// The text between the first blank line and the next one (or the end); none without one.
std::optional<std::string_view> requestBody(std::string_view request) {
    const std::size_t headEnd = request.find(kHeadEnd);
    if (headEnd == std::string_view::npos) return std::nullopt;
    const std::size_t start = headEnd + kHeadEnd.size();
    const std::size_t end = request.find(kHeadEnd, start);
    return request.substr(start, end == std::string_view::npos ? end : end - start);
}

// The string member "cmd" of a JSON object body; empty text for anything else.
std::string bodyCommand(std::string_view body) {
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {};
    const auto member = json.find("cmd");
    if (member == json.end() || !member->is_string()) return {};
    return member->get<std::string>();
}

}  // namespace

RequestRouter::RequestRouter(std::string token, TrustQuery& trust,
                             const std::atomic<KeyProfile>& keyProfile,
                             const PointerChannel& pointer, const SlideSnapshot& slide)
    : token_(std::move(token)),
      trust_(trust),
      keyProfile_(keyProfile),
      pointer_(pointer),
      slide_(slide) {}

RoutedRequest RequestRouter::route(std::string_view request) const {
    const auto words = methodAndTarget(request);
    if (!words) return {httpResponse("400 Bad Request", "text/plain", "Bad Request"), {}};
    const auto [method, target] = *words;

    if (method == "OPTIONS") return {std::string(kPreflightResponse), {}};

    // The URL is parsed and decoded in a buffer on the stack; a target longer than any request a
    // connection accepts (only a direct call can give one) takes a buffer on the heap.
    constexpr std::string_view kBase = "http://localhost";
    std::array<char, kBase.size() + kMaxRequestBytes> stackText;
    std::string heapText;
    std::span<char> text;
    if (kBase.size() + target.size() <= stackText.size()) {
        text = std::span<char>(stackText.data(), kBase.size() + target.size());
    } else {
        heapText.resize(kBase.size() + target.size());
        text = std::span<char>(heapText.data(), heapText.size());
    }
    std::copy(kBase.begin(), kBase.end(), text.begin());
    std::copy(target.begin(), target.end(),
              text.begin() + static_cast<std::ptrdiff_t>(kBase.size()));
    const std::optional<RequestUrl> url = parseRequestUrl(text, kBase.size());
    if (!url) return {httpResponse("400 Bad Request", "text/plain", "Invalid URL"), {}};

    if (url->path == "/" && method == "GET") {
        return {httpResponse("200 OK", "text/html; charset=utf-8", mobileHandsetHtml()), {}};
    }

    if (!equalsInConstantTime(url->key, token_)) {
        return {httpResponse("403 Forbidden", "application/json",
                             R"({"ok":false,"error":"Invalid key"})"),
                {}};
    }

    if (url->path == "/api/lan-info") {
        std::string body = R"({"ok":true,"platform":")";
        body += kPlatformTexts.statusPlatform;
        body += R"(","version":")";
        body += kProductVersion;
        body += R"(","trusted":)";
        body += trust_.isTrusted() ? "true" : "false";
        body += R"(,"keys":")";
        body += keyProfileName(keyProfile_.load());
        body += '"';
        // Said only while it holds, so a phone never opens a pad that cannot move anything.
        if (!pointer_.refusal()) body += R"(,"pointer":true)";
        const std::shared_ptr<const Slide> slide = slide_.get();
        appendSlideField(body, slide.get());
        body += '}';
        return {.response = httpResponse("200 OK", "application/json", body),
                .command = {},
                .statusRead = true};
    }

    if (url->path == "/api/lan-pointer") {
        if (method != "GET") return {httpResponse("404 Not Found", "text/plain", "Not Found"), {}};
        return {.response = {}, .command = {}, .pointer = true};
    }

    if (url->path == "/api/lan-cmd") {
        if (method != "POST") return {httpResponse("404 Not Found", "text/plain", "Not Found"), {}};
        std::optional<Command> command = parseCommand(url->command);
        if (url->command.empty()) {
            if (const std::optional<std::string_view> body = requestBody(request)) {
                command = parseCommand(bodyCommand(*body));
            }
        }
        if (!command) {
            return {httpResponse("400 Bad Request", "application/json",
                                 R"({"ok":false,"error":"Unknown cmd"})"),
                    {}};
        }
        return {{}, command};
    }

    return {httpResponse("404 Not Found", "text/plain", "Not Found"), {}};
}

}  // namespace lecternix
