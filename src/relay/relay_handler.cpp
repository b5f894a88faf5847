#include "relay/relay_handler.h"

#include <uriparser/Uri.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "relay/relay_page.h"

namespace lecternix::relay {

namespace {

using Json = nlohmann::ordered_json;
using Done = std::function<void(RelayResponse)>;

constexpr char kJson[] = "application/json";

RelayResponse error(unsigned status, std::string_view text, unsigned retryAfter = 0) {
    Json body = {{"error", text}};
    return {status, kJson, body.dump(), retryAfter};
}

RelayResponse stateResponse(const RoomState& state) {
    Json body = {
        {"state", {{"seq", state.seq}, {"slide", state.slide}, {"blackout", state.blackout}}}};
    return {200, kJson, body.dump(), 0};
}

// The answer to a read or a command.
RelayResponse roomResponse(const RoomReply& reply, unsigned retryAfter) {
    switch (reply.status) {
        case StoreStatus::Ok:
            return stateResponse(reply.state);
        case StoreStatus::Missing:
            return error(404, "not found");
        case StoreStatus::Limited:
            return error(429, "too many requests", retryAfter);
        case StoreStatus::Unknown:
            return error(504, "store timeout");
        case StoreStatus::Unavailable:
        case StoreStatus::Full:
            break;
    }
    return error(503, "store unavailable");
}

// The first value of `name` in a query string, percent-decoded; none when absent or malformed.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
    if (query.empty()) return std::nullopt;
    UriQueryListA* list = nullptr;
    int count = 0;
    if (uriDissectQueryMallocA(&list, &count, query.data(), query.data() + query.size()) !=
        URI_SUCCESS) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    for (const UriQueryListA* item = list; item != nullptr; item = item->next) {
        if (item->key != nullptr && name == item->key) {
            value = item->value != nullptr ? item->value : "";
            break;
        }
    }
    uriFreeQueryListA(list);
    return value;
}

// The string under `name` in `object`, or none.
std::optional<std::string> stringField(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

RelayHandler::RelayHandler(RelayHandlerSettings settings, RoomStore& store)
    : settings_(std::move(settings)), store_(store) {}

void RelayHandler::handle(const RelayRequest& request, Done done) const {
    if (request.origin && *request.origin != settings_.publicOrigin &&
        *request.origin != settings_.ownOrigin) {
        done(error(403, "origin not allowed"));
        return;
    }
    const std::size_t question = request.target.find('?');
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const std::string client =
        clientAddressOf(request.peer, request.forwardedFor, settings_.trustedProxies);

    if (path == "/api/room") {
        if (request.method == "POST") {
            handleRoomPost(request, client, std::move(done));
            return;
        }
        if (request.method != "GET") {
            done(error(405, "method not allowed"));
            return;
        }
        std::string pin = queryValue(query, "room").value_or("");
        if (!isRoomPin(pin)) pin.clear();
        const unsigned window = settings_.limitWindowSeconds;
        store_.readRoom(RoomRead{client, pin, std::nullopt, std::nullopt, std::nullopt},
                        [done = std::move(done), window](RoomReply reply) {
                            done(roomResponse(reply, window));
                        });
        return;
    }
    if (path == "/" || path == "/healthz") {
        if (request.method != "GET") {
            done(error(405, "method not allowed"));
            return;
        }
        if (path == "/") {
            done({200, "text/html; charset=utf-8", std::string(resources::kRelayPageHtml), 0});
            return;
        }
        store_.checkHealth([done = std::move(done)](bool healthy) {
            if (healthy) {
                done({200, "text/plain; charset=utf-8", "ok\n", 0});
            } else {
                done(error(503, "store unavailable"));
            }
        });
        return;
    }
    done(error(404, "not found"));
}

void RelayHandler::handleRoomPost(const RelayRequest& request, const std::string& client,
                                  Done done) const {
    const Json body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        done(error(400, "body must be a JSON object"));
        return;
    }
    const std::optional<std::string> action = stringField(body, "action");
    if (!action) {
        done(error(400, "missing action"));
        return;
    }
    const unsigned window = settings_.limitWindowSeconds;
    if (*action == "create") {
        const auto total = body.find("total");
        if (total == body.end() || !total->is_number_integer() ||
            total->get<std::int64_t>() < kMinRoomTotal ||
            total->get<std::int64_t>() > kMaxRoomTotal) {
            done(error(400, "total must be a whole number from 1 to 10000"));
            return;
        }
        store_.createRoom(
            client, total->get<std::int64_t>(),
            [done = std::move(done), window, origin = settings_.publicOrigin](CreatedRoom room) {
                switch (room.status) {
                    case StoreStatus::Ok: {
                        Json reply = {{"room", room.pin},
                                      {"pairUrl", origin + "/?room=" + room.pin + "#k=" + room.key},
                                      {"key", room.key}};
                        done({200, kJson, reply.dump(), 0});
                        return;
                    }
                    case StoreStatus::Limited:
                        done(error(429, "too many requests", window));
                        return;
                    case StoreStatus::Unknown:
                        done(error(504, "store timeout"));
                        return;
                    case StoreStatus::Missing:
                    case StoreStatus::Unavailable:
                    case StoreStatus::Full:
                        done(error(503, "store unavailable"));
                        return;
                }
            });
        return;
    }
    const std::optional<RoomAction> roomAction = parseRoomAction(*action);
    if (!roomAction) {
        done(error(400, "unknown action"));
        return;
    }
    std::string pin = stringField(body, "room").value_or("");
    if (!isRoomPin(pin)) pin.clear();
    const std::string key = stringField(body, "key").value_or("");
    store_.commandRoom(
        RoomCommand{client, pin, key, *roomAction, {}},
        [done = std::move(done), window](CommandReply reply) {
            done(roomResponse(RoomReply{reply.status, reply.state, {}, false}, window));
        });
}

}  // namespace lecternix::relay
