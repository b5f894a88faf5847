/*
 * Turns touchpad moves into whole-pixel pointer steps, with fast strokes carrying further. Each
 * move is bounded, scaled by its speed and added to a running sum, from which take() draws whole
 * pixels.
 */
#include "pointer/pointer_motion.h"

#include <algorithm>
#include <cmath>

namespace lecternix {

namespace {

constexpr double kGainThreshold = 0.2;  // px/ms
constexpr double kGainSlope = 2.0;      // per px/ms above the threshold
constexpr double kMaxGain = 5.0;

double clampDistance(double value) {
    // NaN would pass through std::clamp, so non-finite distances become zero first.
    if (!std::isfinite(value)) return 0;
    return std::clamp(value, -kMaxPadMove, kMaxPadMove);
}

double clampAccumulated(double value) {
    const auto bound = static_cast<double>(kMaxPointerStep);
    return std::clamp(value, -bound, bound);
}

}  // namespace

PadMove clampPadMove(const PadMove& move) {
    const bool intervalInRange = std::isfinite(move.intervalMs) &&
                                 move.intervalMs >= kMinMoveIntervalMs &&
                                 move.intervalMs <= kMaxMoveIntervalMs;
    return {clampDistance(move.dx), clampDistance(move.dy),
            intervalInRange ? move.intervalMs : kFrameIntervalMs};
}

double touchpadGain(double speedPxPerMs) {
    // Negating the test gives NaN a gain of 1 too.
    if (!(speedPxPerMs > kGainThreshold)) return 1.0;
    // 1.2 px/ms gives a gain of 3; the cap is reached at 2.2 px/ms.
    return std::min(kMaxGain, 1.0 + kGainSlope * (speedPxPerMs - kGainThreshold));
}

void PointerMotion::add(const PadMove& move) {
    const PadMove clamped = clampPadMove(move);
    const double gain = touchpadGain(std::hypot(clamped.dx, clamped.dy) / clamped.intervalMs);
    // Motion beyond the bound is dropped, not carried over.
    x_ = clampAccumulated(x_ + clamped.dx * gain);
    y_ = clampAccumulated(y_ + clamped.dy * gain);
}

std::optional<PointerMotion::Step> PointerMotion::take() {
    const double wholeX = std::trunc(x_);
    const double wholeY = std::trunc(y_);
    if (wholeX == 0 && wholeY == 0) return std::nullopt;
    // Truncation goes toward zero: -2.7 yields a step of -2 and keeps -0.7.
    x_ -= wholeX;
    y_ -= wholeY;
    return Step{static_cast<std::int32_t>(wholeX), static_cast<std::int32_t>(wholeY)};
}

}  // namespace lecternix
