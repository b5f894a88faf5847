#include "lan/lan_http_server.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <uriparser/Uri.h>
#include <nlohmann/json.hpp>

#include "dispatch/command.h"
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

struct QueryItem {
    std::string name;
    std::string value;  // empty also when the item has no "="
};

struct RequestUrl {
    std::string path;
    std::vector<QueryItem> query;
};

// Owns the members uriparser allocates for one parse.
class ParsedUri {
public:
    ParsedUri() = default;
    ParsedUri(const ParsedUri&) = delete;
    ParsedUri& operator=(const ParsedUri&) = delete;
    ~ParsedUri() {
        if (parsed_) uriFreeUriMembersA(&uri_);
    }

    // False when `text` is not a valid RFC 3986 URI.
    bool parse(std::string_view text) {
        const char* errorPosition = nullptr;
        parsed_ = uriParseSingleUriExA(&uri_, text.data(), text.data() + text.size(),
                                       &errorPosition) == URI_SUCCESS;
        return parsed_;
    }

    const UriUriA& uri() const { return uri_; }

private:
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

std::string_view rangeText(const UriTextRangeA& range) {
    if (range.first == nullptr) return {};
    return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

// Percent-decodes `raw` ("+" stays "+"); none when the result is not valid UTF-8. `raw` comes
// from a successful strict parse, so it holds no NUL byte and no bare "%".
std::optional<std::string> percentDecoded(std::string_view raw) {
    std::string text(raw);
    const char* end = uriUnescapeInPlaceExA(text.data(), URI_FALSE, URI_BR_DONT_TOUCH);
    text.resize(static_cast<std::size_t>(end - text.data()));
    if (!isValidUtf8(text)) return std::nullopt;
    return text;
}

// Cuts the raw query at each "&" and each item at its first "=", then decodes both halves.
std::optional<std::vector<QueryItem>> queryItems(std::string_view query) {
    std::vector<QueryItem> items;
    items.reserve(static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1);
    std::size_t start = 0;
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        const std::size_t equals = item.find('=');
        std::optional<std::string> name = percentDecoded(item.substr(0, equals));
        std::optional<std::string> value = percentDecoded(
            equals == std::string_view::npos ? std::string_view{} : item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        items.push_back({std::move(*name), std::move(*value)});
        start = end + 1;
    }
    return items;
}

// "http://localhost" + target, parsed strictly; none when it is not a valid URI or a percent
// escape in the path or a query item decodes to bytes that are not UTF-8.
std::optional<RequestUrl> parseRequestUrl(std::string_view target) {
    std::string text = "http://localhost";
    text += target;
    ParsedUri parsed;
    if (!parsed.parse(text)) return std::nullopt;
    const UriUriA& uri = parsed.uri();

    RequestUrl url;
    // With an authority the path is empty or "/" + segment, once per segment.
    for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr;
         segment = segment->next) {
        std::optional<std::string> decoded = percentDecoded(rangeText(segment->text));
        if (!decoded) return std::nullopt;
        url.path += '/';
        url.path += *decoded;
    }
    if (uri.query.first != nullptr) {
        std::optional<std::vector<QueryItem>> items = queryItems(rangeText(uri.query));
        if (!items) return std::nullopt;
        url.query = std::move(*items);
    }
    return url;
}

// The value of the first item called `name`, or empty text.
std::string_view firstValue(const std::vector<QueryItem>& items, std::string_view name) {
    for (const QueryItem& item : items) {
        if (item.name == name) return item.value;
    }
    return {};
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

std::string LanHttpServer::routeRequest(std::string_view request) {
    const auto words = methodAndTarget(request);
    if (!words) return httpResponse("400 Bad Request", "text/plain", "Bad Request");
    const auto [method, target] = *words;

    if (method == "OPTIONS") return std::string(kPreflightResponse);

    const std::optional<RequestUrl> url = parseRequestUrl(target);
    if (!url) return httpResponse("400 Bad Request", "text/plain", "Invalid URL");

    if (url->path == "/" && method == "GET") {
        return httpResponse("200 OK", "text/html; charset=utf-8", mobileHandsetHtml());
    }

    if (!equalsInConstantTime(firstValue(url->query, "k"), token_)) {
        return httpResponse("403 Forbidden", "application/json",
                            R"({"ok":false,"error":"Invalid key"})");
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
        body += R"("})";
        return httpResponse("200 OK", "application/json", body);
    }

    if (url->path == "/api/lan-cmd") {
        if (method != "POST") return httpResponse("404 Not Found", "text/plain", "Not Found");
        std::string command(firstValue(url->query, "cmd"));
        if (command.empty()) {
            if (const std::optional<std::string_view> body = requestBody(request)) {
                command = bodyCommand(*body);
            }
        }
        if (!parseCommand(command)) {
            return httpResponse("400 Bad Request", "application/json",
                                R"({"ok":false,"error":"Unknown cmd"})");
        }
        std::string echo = R"({"ok":true,"cmd":")" + command + R"("})";
        // The task holds only a weak reference and reads `onCommand` when it runs, on the main
        // thread. The callback is copied first so that it may replace itself while running.
        mainThread_.post([server = weak_from_this(), command = std::move(command)] {
            const std::shared_ptr<LanHttpServer> alive = server.lock();
            if (!alive || !alive->onCommand_) return;
            const CommandCallback callback = alive->onCommand_;
            callback(command);
        });
        return httpResponse("200 OK", "application/json", echo);
    }

    return httpResponse("404 Not Found", "text/plain", "Not Found");
}

std::string LanHttpServer::httpResponse(std::string_view status, std::string_view contentType,
                                        std::string_view body) {
    constexpr std::string_view kStatusStart = "HTTP/1.1 ";
    constexpr std::string_view kContentType = "\r\nContent-Type: ";
    constexpr std::string_view kContentLength = "\r\nContent-Length: ";
    constexpr std::string_view kFixedHeaders =
        "\r\nAccess-Control-Allow-Origin: *\r\nCache-Control: no-store\r\nConnection: "
        "close\r\n\r\n";
    const std::string length = std::to_string(body.size());
    // One allocation for the whole answer instead of one each time it outgrows its buffer.
    std::string response;
    response.reserve(kStatusStart.size() + status.size() + kContentType.size() +
                     contentType.size() + kContentLength.size() + length.size() +
                     kFixedHeaders.size() + body.size());
    response += kStatusStart;
    response += status;
    response += kContentType;
    response += contentType;
    response += kContentLength;
    response += length;
    response += kFixedHeaders;
    response += body;
    return response;
}

}  // namespace lecternix
