/*
 * Runs a Python script as a child process and steers it over plain HTTP on 127.0.0.1. The
 * constructor joins two pipes to the child, starts it and waits for one line on its stdout that
 * brings two ports and a CA file path; `httpsPort_` stays 0 until then. The setters and queries
 * all go through control(), which uses a new libcurl handle per call.
 */
#include "fake_relay.h"

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

extern char** environ;

namespace lecternix::testing {

namespace {

// libcurl ends the transfer with a write error when the returned size differs from what it passed,
// so the full size goes back.
std::size_t appendTo(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

FakeRelay::FakeRelay() {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0) {
        error_ = "pipe failed";
        return;
    }
    if (pipe(fromChild) != 0) {
        // The destructor knows only `stdinFd_`, still -1 here, so the first pipe is closed by
        // hand.
        close(toChild[0]);
        close(toChild[1]);
        error_ = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // A child that kept the write end of its own stdin would never see end of file there.
    posix_spawn_file_actions_addclose(&actions, toChild[1]);
    posix_spawn_file_actions_addclose(&actions, fromChild[0]);
    std::string python = LECTERNIX_PYTHON3;
    std::string script = LECTERNIX_FAKE_RELAY;
    char* argv[] = {python.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // With the parent's write end closed, read() returns 0 once the child exits, so the loop below
    // need not run to its deadline.
    close(fromChild[1]);
    stdinFd_ = toChild[1];
    if (spawned != 0) {
        // Keeps the destructor from signalling a process that never started; `stdinFd_` is set
        // already and gets closed there.
        pid_ = -1;
        close(fromChild[0]);
        error_ = "cannot start python3";
        return;
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting{fromChild[0], POLLIN, 0};
        if (::poll(&waiting, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t got = read(fromChild[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    close(fromChild[0]);
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word != "ready") {
        error_ = "fake relay did not start: " + line;
        return;
    }
    // "ready 8443 9001 /tmp/ca.pem" gives HTTPS port 8443, control port 9001 and that path.
    int https = 0;
    words >> https >> controlPort_ >> caFile_;
    httpsPort_ = https;
}

FakeRelay::~FakeRelay() {
    if (stdinFd_ >= 0) close(stdinFd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string FakeRelay::base() const { return "https://127.0.0.1:" + std::to_string(httpsPort_); }

// Any method but "POST" is sent as a GET. A failed transfer leaves the reply empty or cut short.
std::string FakeRelay::control(std::string_view method, std::string_view path,
                               std::string_view body) const {
    std::string reply;
    CURL* easy = curl_easy_init();
    if (easy == nullptr) return reply;
    const std::string url = "http://127.0.0.1:" + std::to_string(controlPort_) + std::string(path);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Ignores proxies set in the environment, which could not reach this loopback port.
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendTo);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
    const std::string payload(body);
    if (method == "POST") {
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise
        // libcurl would measure the body up to its first zero byte.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
        curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, payload.c_str());
    }
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return reply;
}

void FakeRelay::setCreateReply(std::string_view body) { control("POST", "/create-reply", body); }

void FakeRelay::setPollReplies(const std::vector<std::string>& bodies) {
    control("POST", "/poll-replies", nlohmann::json(bodies).dump());
}

void FakeRelay::setPollAnswers(const std::vector<Answer>& answers) {
    // An explicit array, so that no answers are sent as [] and not as null.
    nlohmann::json items = nlohmann::json::array();
    for (const Answer& answer : answers) {
        items.push_back(
            {{"status", answer.status}, {"headers", answer.headers}, {"body", answer.body}});
    }
    control("POST", "/poll-replies", items.dump());
}

void FakeRelay::setMode(std::string_view mode) { control("POST", "/mode", mode); }

void FakeRelay::release(int request, std::string_view body) {
    control("POST", "/release",
            nlohmann::json{{"request", request}, {"body", std::string(body)}}.dump());
}

void FakeRelay::setPollDelay(std::chrono::milliseconds delay) {
    control("POST", "/poll-delay", std::to_string(delay.count()));
}

void FakeRelay::clear() { control("POST", "/clear"); }

FakeRelay::Stats FakeRelay::stats() const {
    // Parsing without exceptions turns an empty or broken reply into a non-object, so both counts
    // stay -1.
    const nlohmann::json parsed = nlohmann::json::parse(control("GET", "/stats"), nullptr, false);
    Stats result;
    if (parsed.is_object()) {
        result.requests = parsed.value("requests", -1);
        result.connections = parsed.value("connections", -1);
    }
    return result;
}

std::string FakeRelay::request(int index) const {
    return control("GET", "/request?i=" + std::to_string(index));
}

bool FakeRelay::waitForRequests(int count, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (stats().requests >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look counts a request that came during the final sleep, and makes a zero `limit`
    // still check once.
    return stats().requests >= count;
}

}  // namespace lecternix::testing
