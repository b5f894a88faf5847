#include "relay/relay_handler.h"

#include <uriparser/Uri.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "relay/relay_limits.h"
#include "relay/relay_page.h"
#include "relay/request_rules.h"

namespace lecternix::relay {

namespace {

using Json = nlohmann::ordered_json;
using Done = std::function<void(RelayResponse)>;

constexpr char kJson[] = "application/json";

// How long after the time its room was due to end a hold asks again: enough for the store's own
// clock to have passed that end too.
constexpr std::chrono::milliseconds kRoomEndSlack{20};

// A JSON object written straight into one string, its fields in the order they are added, as
// nlohmann's dump() writes one: no spaces, strings escaped alike (valid UTF-8 passes as it is).
// Every answer is one of these: a tree of nodes built to be dumped cost a poll more than the
// rest of its work in the handler.
class JsonText {
public:
    JsonText() {
        text_.reserve(kTypicalBytes);
        text_ += '{';
    }

    JsonText& text(std::string_view name, std::string_view value) {
        key(name);
        quoted(value);
        return *this;
    }
    JsonText& number(std::string_view name, std::int64_t value) {
        key(name);
        std::array<char, 24> digits{};
        const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
        text_.append(digits.data(), end);
        return *this;
    }
    JsonText& boolean(std::string_view name, bool value) {
        key(name);
        text_ += value ? "true" : "false";
        return *this;
    }
    JsonText& null(std::string_view name) {
        key(name);
        text_ += "null";
        return *this;
    }
    // A field whose value is an object, written by the calls up to the matching end().
    JsonText& object(std::string_view name) {
        key(name);
        text_ += '{';
        return *this;
    }
    // A field whose value is an array of objects, each from item() to its end(), up to the
    // matching endArray().
    JsonText& array(std::string_view name) {
        key(name);
        text_ += '[';
        return *this;
    }
    JsonText& item() {
        separate();
        text_ += '{';
        return *this;
    }
    JsonText& end() {
        text_ += '}';
        return *this;
    }
    JsonText& endArray() {
        text_ += ']';
        return *this;
    }
    // The object's text so far, without its closing brace.
    std::string_view open() const { return text_; }
    // The whole object's text; the writer is spent.
    std::string close() {
        text_ += '}';
        return std::move(text_);
    }

private:
    // Enough for a poll's answer, and a phone's, in one allocation.
    static constexpr std::size_t kTypicalBytes = 192;

    void separate() {
        const char last = text_.back();
        if (last != '{' && last != '[') text_ += ',';
    }
    void key(std::string_view name) {
        separate();
        quoted(name);
        text_ += ':';
    }
    void quoted(std::string_view value) {
        constexpr char kHex[] = "0123456789abcdef";
        text_ += '"';
        std::size_t plain = 0;  // the start of the run not yet copied
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto byte = static_cast<unsigned char>(value[i]);
            if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
            text_.append(value.substr(plain, i - plain));
            plain = i + 1;
            switch (byte) {
                case '"':
                    text_ += "\\\"";
                    break;
                case '\\':
                    text_ += "\\\\";
                    break;
                case '\b':
                    text_ += "\\b";
                    break;
                case '\f':
                    text_ += "\\f";
                    break;
                case '\n':
                    text_ += "\\n";
                    break;
                case '\r':
                    text_ += "\\r";
                    break;
                case '\t':
                    text_ += "\\t";
                    break;
                default:
                    text_ += "\\u00";
                    text_ += kHex[byte >> 4U];
                    text_ += kHex[byte & 15U];
            }
        }
        text_.append(value.substr(plain));
        text_ += '"';
    }

    std::string text_;
};

RelayResponse jsonResponse(JsonText body) { return {200, kJson, std::move(body).close(), 0, {}}; }

RelayResponse error(unsigned status, std::string_view text, unsigned retryAfter = 0) {
    return {status, kJson, JsonText().text("error", text).close(), retryAfter, {}};
}

// A held read over its room's cap.
RelayResponse tooManyHeldReads() {
    return error(429, "too many held reads", kHeldRetryAfterSeconds);
}

// 405 with the methods `path` serves.
RelayResponse methodNotAllowed(std::string allow) {
    RelayResponse response = error(405, "method not allowed");
    response.allow = std::move(allow);
    return response;
}

// The fields every room reply starts with: the state, from a store that keeps one the size of
// the log, and the key profile once the creating receiver told it.
JsonText stateBody(const RoomState& state, std::int64_t keptCommands,
                   const std::string& keys = {}) {
    JsonText body;
    body.object("state")
        .number("seq", state.seq)
        .number("slide", state.slide)
        .boolean("blackout", state.blackout)
        .end();
    if (keptCommands > 0) body.number("log", keptCommands);
    if (!keys.empty()) body.text("keys", keys);
    return body;
}

// The slide the room's receiver told, for the phone: under its own name, apart from the state's
// integer `slide` (the phones' own count of moves); nothing while none is told.
void addSlideNumber(JsonText& body, const std::optional<SlideNumber>& slide) {
    if (!slide) return;
    body.object("slideNumber").number("number", slide->number).number("count", slide->count).end();
}

// The answer to a store status other than Ok.
RelayResponse failure(StoreStatus status, unsigned retryAfter) {
    switch (status) {
        case StoreStatus::Missing:
            return error(404, "not found");
        case StoreStatus::Limited:
            return error(429, "too many requests", retryAfter);
        case StoreStatus::Full:
            return error(503, "relay full", retryAfter);
        case StoreStatus::Taken:
            return error(409, "room taken");
        case StoreStatus::Ok:
        case StoreStatus::Unavailable:
        case StoreStatus::Unknown:
            break;
    }
    return error(503, "store unavailable");
}

// The "outcome" field of a command's answer.
void writeOutcome(JsonText& body, const std::optional<CommandOutcome>& outcome) {
    if (!outcome) {
        body.null("outcome");
        return;
    }
    body.object("outcome").boolean("pressed", outcome->pressed);
    if (!outcome->pressed) body.text("reason", outcome->reason);
    body.end();
}

// What a read of the room asked for, from its query.
struct ReadShape {
    std::optional<std::int64_t> after;
    std::chrono::milliseconds wait{0};
    bool phone = false;
};

// A decimal integer >= 0 within int64; none for anything else.
std::optional<std::int64_t> parseAfter(std::string_view text) {
    constexpr std::int64_t kHighest = std::numeric_limits<std::int64_t>::max();
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (value > (kHighest - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Decimal seconds ("25", "0.5") as milliseconds, at most kMaxReadWait; none when malformed.
std::optional<std::chrono::milliseconds> parseReadWait(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !digits(whole) || !digits(fraction) ||
        (point != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    const std::chrono::milliseconds most = kMaxReadWait;
    std::int64_t ms = 0;
    for (char c : whole) {
        ms = std::min<std::int64_t>(ms * 10 + (c - '0') * 1000, most.count() * 10);
    }
    std::int64_t scale = 100;
    for (char c : fraction.substr(0, 3)) {
        ms += (c - '0') * scale;
        scale /= 10;
    }
    return std::min(std::chrono::milliseconds(ms), most);
}

// What a read's query string names, each value the first of its name, percent-decoded; none
// when absent, all none when the query is malformed. The query is dissected once.
struct ReadQuery {
    std::optional<std::string> after;
    std::optional<std::string> wait;
    std::optional<std::string> phone;
    std::optional<std::string> room;
    std::optional<std::string> seen;
};

ReadQuery readQueryOf(std::string_view query) {
    ReadQuery values;
    if (query.empty()) return values;
    UriQueryListA* list = nullptr;
    int count = 0;
    if (uriDissectQueryMallocA(&list, &count, query.data(), query.data() + query.size()) !=
        URI_SUCCESS) {
        return values;
    }
    const std::pair<std::string_view, std::optional<std::string>*> names[] = {
        {"after", &values.after},
        {"wait", &values.wait},
        {"phone", &values.phone},
        {"room", &values.room},
        {"seen", &values.seen}};
    for (const UriQueryListA* item = list; item != nullptr; item = item->next) {
        if (item->key == nullptr) continue;
        for (const auto& [name, value] : names) {
            if (name == item->key && !*value) *value = item->value != nullptr ? item->value : "";
        }
    }
    uriFreeQueryListA(list);
    return values;
}

// The string under `name` in `object`, or none.
std::optional<std::string> stringField(const Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// What a hold waits for: a command's outcome (not counted against its room's cap), a receiver's
// log read or a phone's state read (both counted).
enum class HoldKind { Command, ReceiverRead, PhoneRead };

// One held request. It asks the store (at once, when its room changes, when its room was due to
// end unless used since, and once more when its time is up) until an answer is final, and
// answers exactly once, unless cancelled. A room that ends tells no one (the Redis store's keys
// just expire), so the hold watches its end itself: a timer per hold whose room ends before its
// wait does, none for the others. Its state is behind its own lock; the store and the timers
// are called without it.
class Hold : public std::enable_shared_from_this<Hold> {
public:
    using Registry = RelayHandler::HeldRequests;

    // `byKey`: made with the room's key.
    Hold(std::string pin, HoldKind kind, bool byKey, RelayHandler::Done done)
        : pin_(std::move(pin)), kind_(kind), byKey_(byKey), done_(std::move(done)) {}
    virtual ~Hold() = default;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    const std::string& pin() const { return pin_; }
    bool read() const { return kind_ != HoldKind::Command; }
    bool phone() const { return kind_ == HoldKind::PhoneRead; }
    bool byKey() const { return byKey_; }

    // Registers with `registry` and asks the store for the first time; a read over its room's
    // cap is answered 429 instead.
    void start(const std::shared_ptr<Registry>& registry, RelayTimers& timers,
               std::chrono::milliseconds wait);
    // The room changed: asks again (after the answer in flight, when one is).
    void wake();
    // Frees the request without answering it: its client went away.
    void cancel();
    // Answers with what is known now, as when the wait is up.
    void timeUp();
    // Answers now and tells the request its client went (or half-closed): the client read
    // to its end, which it does the same way when it quits or crashes.
    void answerClosed();
    // Answers `response` at once: the request made way for another.
    void refuse(RelayResponse response);
    // Ends the request to make way for another held read of its room: 429 by default.
    virtual void makeWay() { refuse(tooManyHeldReads()); }

protected:
    // Sends one store request; its reply calls settle.
    virtual void ask() = 0;
    // Whether a request over its room's cap is answered at once with what is known (else 429).
    virtual bool answersOverCap() const { return false; }
    // The request's client went away (freed unanswered) or half-closed (answered now); under no
    // lock.
    virtual void cancelled() {}
    // Asks again after `delay`, when that comes before the wait is up.
    void wakeAfter(std::chrono::milliseconds delay);
    // With the answer to the last ask: `final` answers at once, else the request waits on,
    // unless its time is up, and asks again once `roomEndsIn` has passed.
    void settle(RelayResponse latest, bool final, std::chrono::milliseconds roomEndsIn);

private:
    // Asks again when the room is due to end, if that comes before the wait is up.
    void watchEnd(std::chrono::milliseconds roomEndsIn);
    // Takes the request out of the registry and stops its timer; under no lock.
    void release();

    const std::string pin_;
    const HoldKind kind_;
    const bool byKey_;
    std::mutex mutex_;
    RelayHandler::Done done_;  // empty once answered or cancelled
    bool asking_ = false;      // a store request is out
    bool changed_ = false;     // the room changed while it was out
    bool timeUp_ = false;
    std::function<void()> stopTimer_;
    std::function<void()> stopEndTimer_;
    std::function<void()> stopWakeTimer_;
    // Set by start, before anything else runs.
    RelayTimers* timers_ = nullptr;
    std::chrono::milliseconds wait_{0};
    std::weak_ptr<Registry> registry_;
};

}  // namespace

// The held requests of this handler, by PIN. The store is told when a room's first request is
// held and when its last one ends (RoomStore::watchRoom).
class RelayHandler::HeldRequests {
public:
    explicit HeldRequests(RoomStore& store) : store_(store) {}

    struct Admission {
        bool admitted = false;
        std::shared_ptr<Hold> displaced;  // a read that makes way, to be answered
    };
    // Adds `hold` unless it is a read and its room holds kMaxHeldReadsPerRoom reads already,
    // or it is a phone's read and the room holds kMaxHeldPhoneReadsPerRoom of those. A phone's
    // read never displaces another; a receiver's read made with the key displaces the
    // longest-held read made by PIN alone, else the longest-held phone's read.
    Admission add(const std::shared_ptr<Hold>& hold) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Hold>>& room = holds_[hold->pin()];
        const bool first = room.empty();
        Admission admission{true, nullptr};
        const auto count = [&](auto which) {
            return static_cast<std::size_t>(std::count_if(room.begin(), room.end(), which));
        };
        const bool full =
            hold->read() &&
            (count([](const auto& held) { return held->read(); }) >= kMaxHeldReadsPerRoom ||
             (hold->phone() &&
              count([](const auto& held) { return held->phone(); }) >= kMaxHeldPhoneReadsPerRoom));
        if (full) {
            auto way = std::find_if(room.begin(), room.end(), [](const auto& held) {
                return held->read() && !held->byKey();
            });
            if (way == room.end()) {
                way = std::find_if(room.begin(), room.end(),
                                   [](const auto& held) { return held->phone(); });
            }
            if (hold->phone() || !hold->byKey() || way == room.end()) {
                if (room.empty()) holds_.erase(hold->pin());
                return {false, nullptr};
            }
            admission.displaced = *way;
            room.erase(way);
        }
        if (first) store_.watchRoom(hold->pin(), true);
        room.push_back(hold);
        return admission;
    }
    void remove(const Hold& hold) {
        std::lock_guard lock(mutex_);
        const auto found = holds_.find(hold.pin());
        if (found == holds_.end()) return;
        std::erase_if(found->second, [&](const auto& held) { return held.get() == &hold; });
        if (found->second.empty()) {
            holds_.erase(found);
            store_.watchRoom(hold.pin(), false);
        }
    }
    // Wakes every request held for `pin`, or every one for "" (any room may have changed);
    // they ask the store outside this lock.
    void wake(const std::string& pin) {
        std::vector<std::shared_ptr<Hold>> woken;
        {
            std::lock_guard lock(mutex_);
            if (pin.empty()) {
                for (const auto& [held, holds] : holds_) {
                    woken.insert(woken.end(), holds.begin(), holds.end());
                }
            } else if (const auto found = holds_.find(pin); found != holds_.end()) {
                woken = found->second;
            }
        }
        for (const auto& hold : woken) hold->wake();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        std::size_t count = 0;
        for (const auto& [pin, holds] : holds_) count += holds.size();
        return count;
    }

private:
    RoomStore& store_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Hold>>> holds_;
};

namespace {

void Hold::start(const std::shared_ptr<Registry>& registry, RelayTimers& timers,
                 std::chrono::milliseconds wait) {
    registry_ = registry;
    timers_ = &timers;
    wait_ = wait;
    {
        std::lock_guard lock(mutex_);
        asking_ = true;
    }
    // Registered before the first ask, so that a change while it is out is not missed.
    const Registry::Admission admission = registry->add(shared_from_this());
    if (!admission.admitted && answersOverCap()) {
        {
            std::lock_guard lock(mutex_);
            timeUp_ = true;
        }
        ask();
        return;
    }
    if (!admission.admitted) {
        RelayHandler::Done done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(done_);
            done_ = nullptr;
        }
        done(tooManyHeldReads());
        return;
    }
    if (admission.displaced) admission.displaced->makeWay();
    std::function<void()> stop = timers.start(wait, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->timeUp();
    });
    bool open = false;
    {
        std::lock_guard lock(mutex_);
        open = static_cast<bool>(done_);
        if (open) stopTimer_ = stop;
    }
    if (!open) stop();
    ask();
}

void Hold::wake() {
    {
        std::lock_guard lock(mutex_);
        if (!done_) return;
        if (asking_) {
            changed_ = true;
            return;
        }
        asking_ = true;
    }
    ask();
}

void Hold::timeUp() {
    {
        std::lock_guard lock(mutex_);
        if (!done_) return;
        timeUp_ = true;
        if (asking_) return;  // the reply on its way is the answer
        asking_ = true;
    }
    ask();
}

void Hold::cancel() {
    {
        std::lock_guard lock(mutex_);
        if (!done_) return;
        done_ = nullptr;
    }
    release();
    cancelled();
}

void Hold::answerClosed() {
    {
        std::lock_guard lock(mutex_);
        if (!done_) return;
    }
    // The answer's store request goes out before the close's, so the close is the last word.
    timeUp();
    cancelled();
}

void Hold::wakeAfter(std::chrono::milliseconds delay) {
    if (delay >= wait_) return;  // the wait is up first
    std::function<void()> stop = timers_->start(delay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->wake();
    });
    bool open = false;
    {
        std::lock_guard lock(mutex_);
        open = static_cast<bool>(done_) && !stopWakeTimer_;
        if (open) stopWakeTimer_ = stop;
    }
    if (!open) stop();
}

void Hold::refuse(RelayResponse response) {
    RelayHandler::Done done;
    {
        std::lock_guard lock(mutex_);
        done = std::move(done_);
        done_ = nullptr;
    }
    if (!done) return;
    release();
    done(std::move(response));
}

void Hold::settle(RelayResponse latest, bool final, std::chrono::milliseconds roomEndsIn) {
    RelayHandler::Done done;
    bool again = false;
    {
        std::lock_guard lock(mutex_);
        if (!done_) return;
        asking_ = false;
        if (final || timeUp_) {
            done = std::move(done_);
            done_ = nullptr;
        } else if (changed_) {
            changed_ = false;
            asking_ = true;
            again = true;
        }
    }
    if (again) {
        ask();
    } else if (!done) {
        watchEnd(roomEndsIn);
    } else {
        release();
        done(std::move(latest));
    }
}

void Hold::watchEnd(std::chrono::milliseconds roomEndsIn) {
    if (roomEndsIn >= wait_) return;  // the wait is up first
    std::function<void()> stop =
        timers_->start(roomEndsIn + kRoomEndSlack, [weak = weak_from_this()] {
            if (const auto self = weak.lock()) self->wake();
        });
    {
        std::lock_guard lock(mutex_);
        if (done_) std::swap(stop, stopEndTimer_);
    }
    if (stop) stop();  // the one it replaces, or the new one when answered meanwhile
}

void Hold::release() {
    std::function<void()> stop;
    std::function<void()> stopEnd;
    std::function<void()> stopWake;
    {
        std::lock_guard lock(mutex_);
        stop = std::move(stopTimer_);
        stopTimer_ = nullptr;
        stopEnd = std::move(stopEndTimer_);
        stopEndTimer_ = nullptr;
        stopWake = std::move(stopWakeTimer_);
        stopWakeTimer_ = nullptr;
    }
    if (stop) stop();
    if (stopEnd) stopEnd();
    if (stopWake) stopWake();
    if (const auto registry = registry_.lock()) registry->remove(*this);
}

// What a phone's read saw, for its next read to wait on: FNV-1a (64 bits) of the reply's body
// text without its "seen" (`open`, the object's text without its closing brace, and that
// brace), in 16 hex digits. Fixed, so relays sharing a store agree on it.
std::string seenOf(std::string_view open) {
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char c : open) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    hash ^= static_cast<unsigned char>('}');
    hash *= 1099511628211ULL;
    constexpr char kHex[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) text[static_cast<std::size_t>(i)] = kHex[hash & 15];
    return text;
}

// Where a read's store reply turns into the response.
struct ReadAnswer {
    std::int64_t keptCommands = 0;
    ReadShape shape;
    unsigned retryAfter = 0;

    RelayResponse operator()(const RoomReply& reply) const {
        if (reply.status != StoreStatus::Ok) return failure(reply.status, retryAfter);
        std::string seen;
        return jsonResponse(bodyOf(reply, seen));
    }
    // The body of an Ok reply; a phone's read's `seen` also in `seen`.
    JsonText bodyOf(const RoomReply& reply, std::string& seen) const {
        JsonText body = stateBody(reply.state, keptCommands, reply.keys);
        if (keptCommands > 0 && shape.after) {
            body.array("commands");
            for (const LoggedCommand& command : reply.log.commands) {
                body.item()
                    .number("seq", command.seq)
                    .text("action", roomActionName(command.action));
                if (!command.id.empty()) body.text("id", command.id);
                body.number("left", command.left.count()).end();
            }
            body.endArray();
            body.number("missed", reply.log.missed);
        }
        if (shape.phone) {
            addSlideNumber(body, reply.slideNumber);
            body.boolean("following", reply.following).boolean("joined", reply.joined);
            seen = seenOf(body.open());
            body.text("seen", seen);
        }
        return body;
    }
    // A log read with nothing after its seq yet: it may wait.
    bool waits(const RoomReply& reply) const {
        return reply.status == StoreStatus::Ok && shape.after && *shape.after == reply.state.seq;
    }
};

// A receiver's held read marked the room for the whole hold with its first ask; asking again
// names that first read, so the store ends the mark at the answer plus the grace (or at once
// when the client went away) unless a later read of a receiver came meanwhile.
class HeldRead final : public Hold {
public:
    HeldRead(RoomStore& store, RoomRead read, ReadAnswer answer, RelayHandler::Done done)
        : Hold(read.pin, HoldKind::ReceiverRead, read.key.has_value(), std::move(done)),
          store_(store),
          first_(read),
          read_(std::move(read)),
          answer_(answer) {}

private:
    void ask() override {
        store_.readRoom(read_, [self = shared_from_this(), this](RoomReply reply) {
            bool closeNow = false;
            if (read_.follow && !read_.follow->heldRead) {
                read_.follow->heldRead = reply.followRead;
                std::lock_guard lock(closeMutex_);
                number_ = reply.followRead;
                closeNow = cancelled_ && !closeSent_;
                closeSent_ = closeSent_ || closeNow;
            }
            if (closeNow) sendClosed(reply.followRead);
            settle(answer_(reply), !answer_.waits(reply), reply.endsIn);
        });
    }

    // A receiver's connection closed: its mark ends now, unless a later read came.
    void cancelled() override {
        if (!first_.follow) return;
        std::uint64_t number = 0;
        {
            std::lock_guard lock(closeMutex_);
            cancelled_ = true;
            if (number_ == 0 || closeSent_) return;  // the first answer sends it
            number = number_;
            closeSent_ = true;
        }
        sendClosed(number);
    }

    void sendClosed(std::uint64_t number) {
        RoomRead closed = first_;
        closed.after.reset();
        closed.follow = FollowMark{kFollowGrace, {}, number, true};
        store_.readRoom(closed, [](const RoomReply&) {});
    }

    RoomStore& store_;
    const RoomRead first_;  // as asked first, for the close
    // `read_` is touched only by ask and its replies, which never overlap, and is constant once
    // the first reply came; the rest is behind `closeMutex_`.
    RoomRead read_;
    const ReadAnswer answer_;
    std::mutex closeMutex_;
    std::uint64_t number_ = 0;  // the first read's number, once answered
    bool cancelled_ = false;
    bool closeSent_ = false;
};

// A phone's read that waits until what it would answer differs from what the phone saw (its
// `seen`): a command, an outcome, a key profile, a slide number or a receiver's close wakes it
// and it asks again; `following` and `joined` end on the store's clock, told to no one, so it also
// asks again when the sooner live mark is due to end. It makes way for a receiver's read, and over
// its room's cap it is answered at once, as an unheld read.
class HeldPhoneRead final : public Hold {
public:
    HeldPhoneRead(RoomStore& store, RoomRead read, ReadAnswer answer, std::string seen,
                  RelayHandler::Done done)
        : Hold(read.pin, HoldKind::PhoneRead, read.key.has_value(), std::move(done)),
          store_(store),
          read_(std::move(read)),
          answer_(answer),
          seen_(std::move(seen)) {}

    void makeWay() override { timeUp(); }

private:
    bool answersOverCap() const override { return true; }

    void ask() override {
        store_.readRoom(read_, [self = shared_from_this(), this](RoomReply reply) {
            if (reply.status != StoreStatus::Ok) {
                settle(answer_(reply), true, {});
                return;
            }
            std::string seen;
            JsonText body = answer_.bodyOf(reply, seen);
            const bool same = seen == seen_;
            const std::chrono::milliseconds next = reply.markEndsIn.count() > 0
                                                       ? std::min(reply.endsIn, reply.markEndsIn)
                                                       : reply.endsIn;
            settle(jsonResponse(std::move(body)), !same, next);
        });
    }

    RoomStore& store_;
    const RoomRead read_;
    const ReadAnswer answer_;
    const std::string seen_;
};

// Where a command's store reply turns into the response.
struct CommandAnswer {
    std::int64_t keptCommands = 0;
    unsigned retryAfter = 0;
    std::string id;

    RelayResponse operator()(const CommandReply& reply) const {
        if (reply.status == StoreStatus::Unknown) {
            JsonText body;
            body.text("error", "store timeout");
            if (!id.empty()) body.text("id", id);
            return {504, kJson, std::move(body).close(), 0, {}};
        }
        if (reply.status != StoreStatus::Ok) return failure(reply.status, retryAfter);
        JsonText body = stateBody(reply.state, keptCommands);
        addSlideNumber(body, reply.slideNumber);
        body.object("command")
            .number("seq", reply.command.seq)
            .text("action", roomActionName(reply.command.action));
        if (!reply.command.id.empty()) body.text("id", reply.command.id);
        body.end();
        writeOutcome(body, reply.command.outcome);
        body.boolean("following", reply.following).boolean("joined", reply.joined);
        return jsonResponse(std::move(body));
    }
    // A command applied in a room its own receiver follows whose outcome is not known yet: it
    // may wait. A receiver joined by PIN never reports outcomes, so nothing is waited for then.
    static bool waits(const CommandReply& reply) {
        return reply.status == StoreStatus::Ok && reply.following && !reply.command.outcome;
    }
};

// A command that waits for its outcome: the command itself, then reads of its seq.
class HeldCommand final : public Hold {
public:
    HeldCommand(RoomStore& store, RoomCommand command, CommandAnswer answer,
                RelayHandler::Done done)
        : Hold(command.pin, HoldKind::Command, true, std::move(done)),
          store_(store),
          command_(std::move(command)),
          answer_(std::move(answer)) {}

private:
    void ask() override {
        if (!sent_) {
            sent_ = true;
            store_.commandRoom(command_, [self = shared_from_this(), this](CommandReply reply) {
                const bool waits = CommandAnswer::waits(reply);
                last_ = reply;
                // By its deadline and the acknowledgement's trip the command has an outcome,
                // the late one when no receiver took it: asked again just after that.
                if (waits) wakeAfter(reply.command.left + kAcknowledgementTrip + kRoomEndSlack);
                settle(answer_(reply), !waits, reply.endsIn);
            });
            return;
        }
        const RoomRead read{command_.client, command_.pin, command_.key, last_.command.seq - 1,
                            std::nullopt};
        store_.readRoom(read, [self = shared_from_this(), this](RoomReply reply) {
            // The latest state and outcome; a room that ended is answered as any missing one,
            // a command no longer kept, or another failed read, ends the wait with what is known.
            if (reply.status == StoreStatus::Missing) {
                settle(failure(reply.status, answer_.retryAfter), true, {});
                return;
            }
            const LogSlice& log = reply.log;
            const bool kept = reply.status == StoreStatus::Ok && !log.commands.empty() &&
                              log.commands.front().seq == last_.command.seq;
            if (kept) {
                last_.state = reply.state;
                last_.command.outcome = log.commands.front().outcome;
                last_.following = reply.following;
                last_.joined = reply.joined;
                last_.slideNumber = reply.slideNumber;
            }
            settle(answer_(last_), !kept || !CommandAnswer::waits(last_), reply.endsIn);
        });
    }

    RoomStore& store_;
    const RoomCommand command_;
    const CommandAnswer answer_;
    // Touched only by ask and its replies, which never overlap.
    bool sent_ = false;
    CommandReply last_;
};

RelayHandler::Cancel cancelOf(const std::shared_ptr<Hold>& hold) {
    return [weak = std::weak_ptr<Hold>(hold)](RelayHandler::HoldEnd end) {
        const auto held = weak.lock();
        if (!held) return;
        if (end == RelayHandler::HoldEnd::Free) {
            held->cancel();
        } else {
            held->answerClosed();
        }
    };
}

}  // namespace

RelayHandler::RelayHandler(RelayHandlerSettings settings, RoomStore& store, RelayTimers& timers)
    : settings_(std::move(settings)),
      store_(store),
      timers_(timers),
      held_(std::make_shared<HeldRequests>(store)) {
    store_.setChangeListener([weak = std::weak_ptr<HeldRequests>(held_)](const std::string& pin) {
        if (const auto held = weak.lock()) held->wake(pin);
    });
}

RelayHandler::~RelayHandler() { store_.setChangeListener({}); }

std::size_t RelayHandler::heldRequests() const { return held_->size(); }

RelayHandler::Cancel RelayHandler::handle(const RelayRequest& request, Done done) const {
    if (request.origin) {
        const std::optional<std::string> origin = normalizedOrigin(*request.origin);
        if (!origin || (*origin != settings_.publicOrigin && *origin != settings_.ownOrigin)) {
            done(error(403, "origin not allowed"));
            return {};
        }
    }
    const std::size_t question = request.target.find('?');
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    const std::string client =
        clientAddressOf(request.peer, request.forwardedFor, settings_.trustedProxies);
    // HEAD is answered as GET; the server sends the head without the body.
    const bool read = request.method == "GET" || request.method == "HEAD";

    if (path == "/api/room") {
        if (request.method == "POST") return handleRoomPost(request, client, std::move(done));
        if (!read) {
            done(methodNotAllowed("GET, HEAD, POST"));
            return {};
        }
        return handleRead(request, query, client, std::move(done));
    }
    if (path == "/" || path == "/healthz") {
        if (!read) {
            done(methodNotAllowed("GET, HEAD"));
            return {};
        }
        if (path == "/") {
            done({200, "text/html; charset=utf-8", std::string(relayPageHtml()), 0, {}});
            return {};
        }
        store_.checkHealth([done = std::move(done)](bool healthy) {
            if (healthy) {
                done({200, "text/plain; charset=utf-8", "ok\n", 0, {}});
            } else {
                done(error(503, "store unavailable"));
            }
        });
        return {};
    }
    done(error(404, "not found"));
    return {};
}

RelayHandler::Cancel RelayHandler::handleRead(const RelayRequest& request, std::string_view query,
                                              const std::string& client, Done done) const {
    ReadQuery values = readQueryOf(query);
    ReadShape shape;
    if (const std::optional<std::string>& after = values.after) {
        shape.after = parseAfter(*after);
        if (!shape.after) {
            done(error(400, "bad after"));
            return {};
        }
    }
    if (const std::optional<std::string>& wait = values.wait) {
        const std::optional<std::chrono::milliseconds> parsed = parseReadWait(*wait);
        if (!parsed) {
            done(error(400, "bad wait"));
            return {};
        }
        shape.wait = *parsed;
    }
    shape.phone = values.phone == "1";

    const std::int64_t kept = store_.keptCommands();
    RoomRead read;
    read.client = client;
    read.pin = std::move(values.room).value_or("");
    if (!isRoomPin(read.pin)) read.pin.clear();
    read.key = request.roomKey;
    if (kept > 0) read.after = shape.after;
    const bool holds = read.after && shape.wait.count() > 0;
    if (!shape.phone) {
        read.follow = FollowMark{kFollowGrace, holds ? shape.wait : std::chrono::milliseconds(0),
                                 std::nullopt, false};
    }
    const ReadAnswer answer{kept, shape, settings_.limitWindowSeconds};
    // A phone's read that names what it saw waits for a change.
    const std::optional<std::string>& seen = values.seen;
    if (shape.phone && !read.after && seen && shape.wait.count() > 0) {
        auto hold = std::make_shared<HeldPhoneRead>(store_, std::move(read), answer, *seen,
                                                    std::move(done));
        hold->start(held_, timers_, shape.wait);
        return cancelOf(hold);
    }
    if (!holds) {
        store_.readRoom(read,
                        [done = std::move(done), answer](RoomReply reply) { done(answer(reply)); });
        return {};
    }
    auto hold = std::make_shared<HeldRead>(store_, std::move(read), answer, std::move(done));
    hold->start(held_, timers_, shape.wait);
    return cancelOf(hold);
}

// A room POST's body; `pin` ("" unless it is a PIN) and `key` as the body names them.
struct RelayHandler::PostBody {
    Json json;
    std::string pin;
    std::string key;
};

RelayHandler::Cancel RelayHandler::handleRoomPost(const RelayRequest& request,
                                                  const std::string& client, Done done) const {
    PostBody body{Json::parse(request.body, nullptr, false), {}, {}};
    if (body.json.is_discarded() || !body.json.is_object()) {
        done(error(400, "body must be a JSON object"));
        return {};
    }
    const std::optional<std::string> action = stringField(body.json, "action");
    if (!action) {
        done(error(400, "missing action"));
        return {};
    }
    if (*action == "create") return handleCreate(body, client, std::move(done));
    body.pin = stringField(body.json, "room").value_or("");
    if (!isRoomPin(body.pin)) body.pin.clear();
    body.key = stringField(body.json, "key").value_or("");
    if (*action == "outcome") return handleOutcome(body, client, std::move(done));
    if (*action == "keys") return handleKeys(body, client, std::move(done));
    if (*action == "slide") return handleSlide(body, client, std::move(done));
    const std::optional<RoomAction> roomAction = parseRoomAction(*action);
    if (!roomAction) {
        done(error(400, "unknown action"));
        return {};
    }
    return handleCommand(body, *roomAction, client, std::move(done));
}

// Create, or reopen a room the body names with its key.
RelayHandler::Cancel RelayHandler::handleCreate(const PostBody& post, const std::string& client,
                                                Done done) const {
    const Json& body = post.json;
    const unsigned window = settings_.limitWindowSeconds;
    const auto total = body.find("total");
    if (total == body.end() || !total->is_number_integer() ||
        total->get<std::int64_t>() < kMinRoomTotal || total->get<std::int64_t>() > kMaxRoomTotal) {
        done(error(400, "total must be a whole number from 1 to 10000"));
        return {};
    }
    // A reopen names the room and its key; a wrong one is a miss, as for any request.
    const bool reopen = body.contains("room") || body.contains("key");
    const std::optional<std::string> pin = stringField(body, "room");
    const std::optional<std::string> key = stringField(body, "key");
    if (reopen && (!pin || !key)) {
        done(error(400, "bad room"));
        return {};
    }
    auto created = [done = std::move(done), window, reopen,
                    origin = settings_.publicOrigin](CreatedRoom room) {
        if (room.status != StoreStatus::Ok) {
            done(room.status == StoreStatus::Missing && !reopen ? error(503, "store unavailable")
                                                                : failure(room.status, window));
            return;
        }
        done(jsonResponse(JsonText()
                              .text("room", room.pin)
                              .text("pairUrl", origin + "/?room=" + room.pin + "#k=" + room.key)
                              .text("key", room.key)));
    };
    if (reopen) {
        store_.reopenRoom(client, total->get<std::int64_t>(), isRoomPin(*pin) ? *pin : "", *key,
                          std::move(created));
    } else {
        store_.createRoom(client, total->get<std::int64_t>(), std::move(created));
    }
    return {};
}

// The receiver's outcomes for commands it pressed or could not press.
RelayHandler::Cancel RelayHandler::handleOutcome(const PostBody& post, const std::string& client,
                                                 Done done) const {
    const Json& body = post.json;
    const unsigned window = settings_.limitWindowSeconds;
    OutcomeReport report{client, post.pin, post.key, {}};
    const auto outcomes = body.find("outcomes");
    const auto good = [&] {
        if (outcomes == body.end() || !outcomes->is_array()) return false;
        for (const Json& entry : *outcomes) {
            if (!entry.is_object()) return false;
            const auto seq = entry.find("seq");
            const auto pressed = entry.find("pressed");
            const auto reason = entry.find("reason");
            if (seq == entry.end() || !seq->is_number_integer() || pressed == entry.end() ||
                !pressed->is_boolean() || (reason != entry.end() && !reason->is_string())) {
                return false;
            }
            CommandOutcome outcome{pressed->get<bool>(), {}};
            if (!outcome.pressed && reason != entry.end()) {
                outcome.reason =
                    cutToCharacters(reason->get<std::string>(), kMaxOutcomeReasonCharacters,
                                    kMaxOutcomeReasonBytes);
            }
            report.outcomes.push_back({seq->get<std::int64_t>(), std::move(outcome)});
        }
        return true;
    }();
    if (!good) {
        done(error(400, "bad outcomes"));
        return {};
    }
    store_.reportOutcomes(report, [done = std::move(done), window](StoreStatus status) {
        done(status == StoreStatus::Ok ? jsonResponse(JsonText().boolean("ok", true))
                                       : failure(status, window));
    });
    return {};
}

// The key profile the room's receiver tells.
RelayHandler::Cancel RelayHandler::handleKeys(const PostBody& post, const std::string& client,
                                              Done done) const {
    const Json& body = post.json;
    const unsigned window = settings_.limitWindowSeconds;
    const std::optional<std::string> keys = stringField(body, "keys");
    if (!keys || !isKeyProfile(*keys)) {
        done(error(400, "bad keys"));
        return {};
    }
    store_.setKeyProfile(
        client, post.pin, post.key, *keys, [done = std::move(done), window](StoreStatus status) {
            done(status == StoreStatus::Ok ? jsonResponse(JsonText().boolean("ok", true))
                                           : failure(status, window));
        });
    return {};
}

// The slide number the room's receiver tells its phones, or null to forget it.
RelayHandler::Cancel RelayHandler::handleSlide(const PostBody& post, const std::string& client,
                                               Done done) const {
    const Json& body = post.json;
    const unsigned window = settings_.limitWindowSeconds;
    const auto field = body.find("slide");
    std::optional<SlideNumber> slide;
    const bool good = [&] {
        if (field == body.end()) return false;
        if (field->is_null()) return true;
        if (!field->is_object()) return false;
        const auto number = field->find("number");
        const auto count = field->find("count");
        if (number == field->end() || count == field->end() || !number->is_number_integer() ||
            !count->is_number_integer()) {
            return false;
        }
        // An unsigned value past int64 reads as negative and is refused with the rest.
        slide = SlideNumber{number->get<std::int64_t>(), count->get<std::int64_t>()};
        return isSlideNumber(*slide);
    }();
    if (!good) {
        done(error(400, "bad slide"));
        return {};
    }
    store_.setSlideNumber(
        client, post.pin, post.key, slide, [done = std::move(done), window](StoreStatus status) {
            done(status == StoreStatus::Ok ? jsonResponse(JsonText().boolean("ok", true))
                                           : failure(status, window));
        });
    return {};
}

// A phone's command, answered at once or held up to the body's `wait` for its outcome.
RelayHandler::Cancel RelayHandler::handleCommand(const PostBody& post, RoomAction action,
                                                 const std::string& client, Done done) const {
    const Json& body = post.json;
    const unsigned window = settings_.limitWindowSeconds;
    RoomCommand command{client, post.pin, post.key, action, {}};
    if (const auto id = body.find("id"); id != body.end()) {
        if (!id->is_string() || !isCommandId(id->get<std::string>())) {
            done(error(400, "bad id"));
            return {};
        }
        command.id = id->get<std::string>();
    }
    std::chrono::milliseconds wait{0};
    if (const auto field = body.find("wait"); field != body.end()) {
        const double seconds = field->is_number() ? field->get<double>() : -1;
        if (!field->is_number() || seconds < 0 ||
            seconds > static_cast<double>(kMaxCommandWait.count())) {
            done(error(400, "bad wait"));
            return {};
        }
        wait = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    }
    CommandAnswer answer{store_.keptCommands(), window, command.id};
    if (wait.count() == 0) {
        store_.commandRoom(
            command, [done = std::move(done), answer](CommandReply reply) { done(answer(reply)); });
        return {};
    }
    auto hold = std::make_shared<HeldCommand>(store_, std::move(command), std::move(answer),
                                              std::move(done));
    hold->start(held_, timers_, wait);
    return cancelOf(hold);
}

}  // namespace lecternix::relay
