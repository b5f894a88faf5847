/*
 * Builds the JSON that tells a relay a room's slide number and decides when each telling is due. A
 * telling is due while the wanted slide differs from what the relay is believed to show. take
 * hands it out with a number, which the caller gives back with its fate; only the latest number
 * counts.
 */
#include "cloud/cloud_slide.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace lecternix {

std::string cloudSlideBody(std::string_view pin, std::string_view key,
                           const std::optional<CloudSlideNumber>& slide) {
    using ordered = nlohmann::ordered_json;
    ordered body{{"action", "slide"}, {"room", std::string(pin)}, {"key", std::string(key)}};
    body["slide"] =
        slide ? ordered{{"number", slide->number}, {"count", slide->count}} : ordered(nullptr);
    // Invalid UTF-8 in the PIN or key becomes U+FFFD; the default handler would throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void CloudSlideTeller::startRoom() {
    // Answers to the tellings of the room before say nothing of this one.
    ++tellings_;
    shown_ = std::optional<CloudSlideNumber>();
    lastTold_.reset();
    lastToldAt_.reset();
    wait_ = kSpacing;
    failures_ = 0;
    urgent_ = false;
}

void CloudSlideTeller::want(std::optional<CloudSlideNumber> slide, bool withdrawn) {
    wanted_ = slide;
    urgent_ = withdrawn && !slide && pending();
}

std::optional<CloudSlideTeller::Telling> CloudSlideTeller::take(Clock::time_point now) {
    if (!pending()) {
        urgent_ = false;
        return std::nullopt;
    }
    if (!urgent_ && lastToldAt_ && now < *lastToldAt_ + wait_) return std::nullopt;
    // Counted as shown before the relay answers, so the same slide is not told twice meanwhile;
    // failed undoes this.
    shown_ = wanted_;
    lastTold_ = wanted_;
    lastToldAt_ = now;
    urgent_ = false;
    return Telling{wanted_, ++tellings_};
}

std::optional<CloudSlideTeller::Clock::time_point> CloudSlideTeller::nextAt() const {
    if (!pending()) return std::nullopt;
    if (urgent_ || !lastToldAt_) return Clock::time_point::min();
    return *lastToldAt_ + wait_;
}

void CloudSlideTeller::kept(std::uint64_t number) {
    if (number != tellings_) return;
    failures_ = 0;
    wait_ = kSpacing;
}

void CloudSlideTeller::failed(std::uint64_t number) {
    if (number != tellings_) return;
    shown_.reset();
    ++failures_;
    // One, two and three failures give 2, 4 and 8 seconds, the last cut to 5; the capped exponent
    // bounds the shift.
    const std::chrono::milliseconds doubled =
        kSpacing * (std::int64_t{1} << std::min(failures_, 3));
    wait_ = std::min(doubled, kLongestWait);
}

void CloudSlideTeller::refused(std::uint64_t number) {
    if (number != tellings_) return;
    // Nothing is pending again until the wanted slide differs from this one.
    shown_ = lastTold_;
    failures_ = 0;
    wait_ = kSpacing;
}

}  // namespace lecternix
