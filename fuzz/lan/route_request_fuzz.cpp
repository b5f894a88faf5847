// Any bytes as a request text. The router must never throw, and every answer must hold:
//  - it starts with "HTTP/1.1 " and one of the router's five statuses;
//  - it is the fixed 172-byte preflight answer, or its Content-Length equals the body bytes that
//    follow the head;
//  - a request routed as a command has no answer of its own; handed over, exactly one of the
//    four commands reaches `onCommand`, and its one answer is "200 OK" with that command, its
//    outcome and the window title (here the input itself, any bytes) as valid UTF-8 JSON.
// The token is drawn at random, so the input names it with the placeholder "TOKENKEY" (upper
// case, so never a real token), which is replaced by the server's token before routing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/command.h"
#include "fuzz_check.h"
#include "lan/lan_http_server.h"
#include "lan/utf8.h"

namespace {

using lecternix::fuzz::require;

class QueuedMainThread : public lecternix::MainThreadExecutor {
public:
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    std::vector<std::function<void()>> tasks;
};

class AnswerOnce : public lecternix::CommandReply {
public:
    void answer(std::string response) override { answers.push_back(std::move(response)); }
    std::vector<std::string> answers;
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
    const lecternix::RoutedRequest routed = server->router().route(request);
    require(mainThread.tasks.empty(), "routing alone hands nothing over");
    if (!routed.command) {
        checkLayout(routed.response);
        require(routed.response.substr(0, kPreflightStart.size()) != kPreflightStart ||
                    request.find("OPTIONS") != std::string::npos,
                "a preflight answer only for OPTIONS");
        return 0;
    }
    require(routed.response.empty(), "a command is answered after its dispatch");

    std::vector<lecternix::Command> delivered;
    const std::string title(reinterpret_cast<const char*>(data), size);
    server->setOnCommand([&delivered, &title](std::span<const lecternix::Command> commands) {
        delivered.assign(commands.begin(), commands.end());
        lecternix::DispatchReport report;
        report.outcomes.assign(commands.size(), {.pressed = false, .reason = title});
        report.window = title;
        return report;
    });
    auto reply = std::make_shared<AnswerOnce>();
    server->commands().handOver(*routed.command, reply);
    require(mainThread.tasks.size() == 1, "one hand-over per command");
    std::function<void()> task = std::move(mainThread.tasks.front());
    mainThread.tasks.clear();
    task();
    server->setOnCommand(nullptr);
    require(delivered.size() == 1 && delivered[0] == *routed.command,
            "the routed command reaches onCommand once");
    require(reply->answers.size() == 1, "the command is answered once");
    const std::string& answer = reply->answers.front();
    checkLayout(answer);
    require(answer.substr(0, 15) == "HTTP/1.1 200 OK", "a command's answer is 200 OK");
    const std::string_view body = std::string_view(answer).substr(answer.find("\r\n\r\n") + 4);
    const nlohmann::json json = nlohmann::json::parse(body, nullptr, false);
    require(!json.is_discarded() && json.is_object(), "the answer is a JSON object");
    require(json.value("cmd", "") == lecternix::commandName(*routed.command) &&
                json.value("pressed", true) == false && json.contains("reason") &&
                json.contains("window"),
            "the answer names the command, its outcome and the window");
    require(lecternix::isValidUtf8(body), "the answer is UTF-8");
    return 0;
}
