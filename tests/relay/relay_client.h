/*
 * Speaks the relay's HTTP interface from a test's side, blocking until each reply. createRoom,
 * poll and command each build a request, pass it to send, keep the raw body in lastBody and return
 * what the cloud protocol's parser makes of it. A test can thus check the parsed value and the
 * exact text of the same reply.
 */
#pragma once

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_protocol.h"
#include "platform/curl/curl_http_client.h"

namespace lecternix::relay::test {

// The receiver's two requests, built field by field as the receiver builds them, and a
// phone's command, all sent through the receiver's own HTTP client and waited for.
class RelayClient {
public:
    explicit RelayClient(std::string base, std::string caFile = {})
        : base_(std::move(base)), http_(CurlHttpClientOptions{.extraCaFile = std::move(caFile)}) {}

    std::optional<std::string> send(HttpRequest request) {
        // Shared with the callback, so a reply that comes after send gave up at 20 seconds still
        // finds a promise to set.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        std::future<std::optional<std::string>> reply = promise->get_future();
        http_.send(std::move(request), [promise](HttpReply reply) {
            promise->set_value(reply.completed() ? std::optional(std::move(reply.body))
                                                 : std::nullopt);
        });
        if (reply.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return std::nullopt;
        return reply.get();
    }

    std::optional<CloudRoom> createRoom() {
        HttpRequest request;
        request.method = "POST";
        // When no URL can be made from the base, the request goes out with an empty one rather
        // than throwing.
        request.url = cloudCreateUrl(base_).value_or("");
        request.headers = {{"Content-Type", "application/json"}, {"Origin", base_}};
        request.body = std::string(kCloudCreateBody);
        lastBody = send(std::move(request));
        return parseCloudRoomReply(lastBody, base_);
    }

    std::optional<CloudState> poll(const std::string& pin) {
        HttpRequest request;
        request.url = cloudPollUrl(base_, pin).value_or("");
        request.bypassCache = true;
        lastBody = send(std::move(request));
        return parseCloudStateReply(lastBody);
    }

    // What the phone's page sends for a tap.
    std::optional<CloudState> command(const std::string& action, const std::string& pin,
                                      const std::string& key) {
        HttpRequest request;
        request.method = "POST";
        request.url = base_ + "/api/room";
        request.headers = {{"Content-Type", "application/json"}, {"Origin", base_}};
        request.body = nlohmann::json{{"action", action}, {"room", pin}, {"key", key}}.dump();
        lastBody = send(std::move(request));
        return parseCloudStateReply(lastBody);
    }

    // The latest reply's body, empty when that request did not complete or timed out. createRoom,
    // poll and command replace it, a direct send does not.
    std::optional<std::string> lastBody;

private:
    std::string base_;
    CurlHttpClient http_;
};

// The key in a pairing link's fragment ("#k=KEY"), or "".
inline std::string keyOf(const CloudRoom& room) {
    // The three characters of the mark are skipped, so a link ending in #k=abc gives abc.
    const std::size_t at = room.pairUrl.find("#k=");
    return at == std::string::npos ? std::string() : room.pairUrl.substr(at + 3);
}

}  // namespace lecternix::relay::test
