#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lecternix {

// The slide number a room's phones may see: that of the slide show program in front, never its
// notes (they stay on the LAN road, private to the presenter's own network).
struct CloudSlideNumber {
    std::int64_t number = 1;  // 1..count
    std::int64_t count = 1;   // 1..kMaxCloudSlideCount
    bool operator==(const CloudSlideNumber&) const = default;
};

// The most slides the relay takes a count of; a deck beyond it is told as no number.
inline constexpr std::int64_t kMaxCloudSlideCount = 100000;

// The body that tells the relay the slide number of room `pin`, or forgets it (none):
// {"action":"slide","room":PIN,"key":KEY,"slide":{"number":N,"count":C}} or ...,"slide":null}.
std::string cloudSlideBody(std::string_view pin, std::string_view key,
                           const std::optional<CloudSlideNumber>& slide);

// Says when the receiver tells the relay its room's slide number, and what. The relay is to show
// what is wanted: the number while the presenter allows it and a program tells one, none
// otherwise. Each change is told, but a room's tellings are at least `kSpacing` apart: a change
// within a second of the last telling waits for that second, and only what is wanted then goes
// (the slides flipped past meanwhile never do). Taking the number away because the presenter
// no longer allows it goes at once. A telling that did not reach the relay is told again, after
// a wait that doubles with each failure in a row, up to `kLongestWait`.
//
// Pure: no clock, no I/O; the caller passes the times and sends what `take` gives. One per
// receiver; `startRoom` for each new (or freshly reopened) room, which the relay shows no number
// for.
class CloudSlideTeller {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kSpacing{1000};
    static constexpr std::chrono::milliseconds kLongestWait{5000};

    // A room the relay shows no number for yet.
    void startRoom();
    // What the relay is to show from now on. `withdrawn`: none because the presenter took the
    // number away, which is told without waiting.
    void want(std::optional<CloudSlideNumber> slide, bool withdrawn = false);
    // Whether the relay may show a number now (one was told, or what it shows is not known).
    bool mayShowNumber() const { return !shown_ || shown_->has_value(); }

    // One telling: what the relay is to show (a number, or none to forget it), numbered.
    struct Telling {
        std::optional<CloudSlideNumber> slide;
        std::uint64_t number = 0;
    };
    // What to tell at `now`, if anything. The caller sends it and reports its fate.
    std::optional<Telling> take(Clock::time_point now);
    // When `take` has something to tell once a wait is up (the past: at once); none while
    // nothing waits.
    std::optional<Clock::time_point> nextAt() const;
    // The relay kept telling `number`.
    void kept(std::uint64_t number);
    // Telling `number` did not reach the relay (a failed transfer, a relay that could not keep
    // it): what the relay shows is not known, so it is told again.
    void failed(std::uint64_t number);
    // The relay refused telling `number` for good (an older relay without slide numbers):
    // nothing is told again until what is wanted changes. A telling other than the last one
    // changes nothing.
    void refused(std::uint64_t number);

private:
    bool pending() const { return !shown_ || *shown_ != wanted_; }

    std::optional<CloudSlideNumber> wanted_;
    // What the relay shows as far as is known; none while not known (a telling failed).
    std::optional<std::optional<CloudSlideNumber>> shown_ = std::optional<CloudSlideNumber>();
    std::optional<CloudSlideNumber> lastTold_;
    std::optional<Clock::time_point> lastToldAt_;
    std::uint64_t tellings_ = 0;                 // the last telling's number
    std::chrono::milliseconds wait_ = kSpacing;  // after the last telling
    int failures_ = 0;                           // in a row
    bool urgent_ = false;                        // a withdrawal waits
};

}  // namespace lecternix
