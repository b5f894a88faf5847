// Any bytes as a request text. The router must never throw, and every answer must hold:
//  - it starts with "HTTP/1.1 " and one of the router's five statuses;
//  - it is the fixed 172-byte preflight answer, or its Content-Length equals the body bytes that
//    follow the head;
//  - at most one command is handed over, only with a "200 OK" echo of that command, and only
//    one of the four commands reaches `onCommand`, and nothing at all once the server is gone.
// The token is drawn at random, so the input names it with the placeholder "TOKENKEY" (upper
// case, so never a real token), which is replaced by the server's token before routing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.h"
#include "fuzz_check.h"
#include "lan/lan_http_server.h"

namespace {

using lecternix::fuzz::require;

class QueuedMainThread : public lecternix::MainThreadExecutor {
public:
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    std::vector<std::function<void()>> tasks;
};

class AlternatingTrust : public lecternix::TrustQuery {
public:
    bool isTrusted() override { return (++calls % 2) == 0; }
    unsigned calls = 0;
};

constexpr std::string_view kPlaceholder = "TOKENKEY";
constexpr std::string_view kPreflightStart = "HTTP/1.1 204 No Content\r\n";
constexpr std::size_t kPreflightBytes = 172;

std::string withToken(std::string_view input, const std::string& token) {
    std::string text(input);
    for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
         at = text.find(kPlaceholder, at + token.size())) {
        text.replace(at, kPlaceholder.size(), token);
    }
    return text;
}

void checkLayout(std::string_view response) {
    require(response.substr(0, 9) == "HTTP/1.1 ", "answer starts with HTTP/1.1");
    const std::string_view status = response.substr(9, response.find("\r\n") - 9);
    require(status == "200 OK" || status == "204 No Content" || status == "400 Bad Request" ||
                status == "403 Forbidden" || status == "404 Not Found",
            "one of the router's statuses");
    const std::size_t headEnd = response.find("\r\n\r\n");
    require(headEnd != std::string_view::npos, "the head ends with an empty line");
    const std::string_view head = response.substr(0, headEnd + 2);
    const std::string_view body = response.substr(headEnd + 4);
    if (status == "204 No Content") {
        require(response.size() == kPreflightBytes && body.empty() &&
                    head.find("Content-Length") == std::string_view::npos,
                "the preflight answer is the fixed 172 bytes");
        return;
    }
    constexpr std::string_view lengthField = "\r\nContent-Length: ";
    const std::size_t field = head.find(lengthField);
    require(field != std::string_view::npos, "Content-Length present");
    const std::string_view digits =
        head.substr(field + lengthField.size(),
                    head.find("\r\n", field + lengthField.size()) - field - lengthField.size());
    require(!digits.empty() && (digits == "0" || digits[0] != '0') &&
                digits.find_first_not_of("0123456789") == std::string_view::npos,
            "Content-Length is a plain decimal");
    require(digits == std::to_string(body.size()), "Content-Length equals the body bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static QueuedMainThread mainThread;
    static AlternatingTrust trust;
    // One server for the whole run, so the token (and so the placeholder's meaning) is stable.
    static std::shared_ptr<lecternix::LanHttpServer> server =
        std::make_shared<lecternix::LanHttpServer>(mainThread, trust);

    const std::string request =
        withToken(std::string_view(reinterpret_cast<const char*>(data), size), server->token());
    const std::string response = server->routeRequest(request);
    checkLayout(response);
    require(response.substr(0, kPreflightStart.size()) != kPreflightStart ||
                request.find("OPTIONS") != std::string::npos,
            "a preflight answer only for OPTIONS");

    require(mainThread.tasks.size() <= 1, "at most one hand-over per request");
    if (mainThread.tasks.empty()) return 0;
    std::vector<std::string> delivered;
    server->setOnCommand(
        [&delivered](const std::string& command) { delivered.push_back(command); });
    std::function<void()> task = std::move(mainThread.tasks.front());
    mainThread.tasks.clear();
    task();
    server->setOnCommand(nullptr);
    require(delivered.size() == 1, "a hand-over calls onCommand once");
    require(lecternix::parseCommand(delivered[0]).has_value(), "only the four commands");
    const std::string echo = R"({"ok":true,"cmd":")" + delivered[0] + R"("})";
    require(response.substr(0, 15) == "HTTP/1.1 200 OK" && response.size() >= echo.size() &&
                response.compare(response.size() - echo.size(), echo.size(), echo) == 0,
            "the handed-over command is the one echoed with 200 OK");
    return 0;
}
