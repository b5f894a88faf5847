#pragma once

#include <cstdint>
#include <optional>

namespace lecternix {

// One drag move of the phone's pointer pad: the CSS pixels the finger moved since the page sent
// its previous move, and the milliseconds between the two. Any values may arrive.
struct PadMove {
    double dx = 0;
    double dy = 0;
    double intervalMs = 0;
};

// Per axis, a move is cut to this many CSS pixels: more than any phone's screen is wide.
inline constexpr double kMaxPadMove = 1000.0;
// The interval is taken within these bounds; outside them (or NaN) it is one frame at 60 Hz.
inline constexpr double kMinMoveIntervalMs = 1.0;
inline constexpr double kMaxMoveIntervalMs = 1000.0;
inline constexpr double kFrameIntervalMs = 1000.0 / 60.0;
// Per axis, the pixels one dispatch moves the pointer at most, however many moves came.
inline constexpr std::int32_t kMaxPointerStep = 4000;

// `move` with each value made finite and in range: a NaN or infinite distance is 0 (it has no
// direction to keep), a huge one is cut to ±kMaxPadMove, an interval outside its bounds is a
// frame.
PadMove clampPadMove(const PadMove& move);

// The factor from the finger's speed (CSS pixels per millisecond, >= 0) to the pointer's
// pixels: 1 up to 0.2 px/ms, then rising by 2 per px/ms of speed, at most 5.
// The shape of libinput's touchpad profile: constant for precise slow moves, linear above a
// threshold so a flick crosses a projector's width, capped so a fast flick still lands.
double touchpadGain(double speedPxPerMs);

// The pointer motion gathered between two dispatches. Moves are clamped and accelerated one by
// one as they come (each by its own speed), then summed; a dispatch takes the whole pixels and
// keeps the fraction for the next, so slow drags still move. One thread at a time.
class PointerMotion {
public:
    struct Step {
        std::int32_t dx = 0;
        std::int32_t dy = 0;
        bool operator==(const Step&) const = default;
    };

    void add(const PadMove& move);
    // The whole pixels gathered since the last take, each axis within ±kMaxPointerStep; none
    // when they are zero on both axes.
    std::optional<Step> take();

private:
    double x_ = 0;
    double y_ = 0;
};

}  // namespace lecternix
