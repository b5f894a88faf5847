/*
 * Pins down how touchpad movement becomes whole pointer steps. The first two tests cover the pure
 * helpers: clampPadMove bounds a raw move, touchpadGain turns a speed in px/ms into a factor. The
 * other two drive PointerMotion, where add() collects accelerated moves and take() hands out the
 * whole pixels and keeps the rest for later. Expected values are compared exactly, so a change to
 * the gain curve or the rounding shows here.
 */
#include "pointer/pointer_motion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace lecternix {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ClampPadMove, MakesEveryValueFiniteAndInRange) {
    struct Case {
        const char* name;
        PadMove in;
        PadMove out;
    };
    const std::vector<Case> cases = {
        {"in range stays", {3.5, -2, 16}, {3.5, -2, 16}},
        {"NaN distances have no direction", {kNaN, kNaN, 16}, {0, 0, 16}},
        {"one NaN axis keeps the other", {kNaN, 4, 16}, {0, 4, 16}},
        {"infinite distances", {kInf, -kInf, 16}, {0, 0, 16}},
        {"huge distances cut to the bound", {1e12, -1e300, 16}, {kMaxPadMove, -kMaxPadMove, 16}},
        {"bound itself stays", {kMaxPadMove, -kMaxPadMove, 16}, {kMaxPadMove, -kMaxPadMove, 16}},
        {"NaN interval is a frame", {1, 1, kNaN}, {1, 1, kFrameIntervalMs}},
        {"zero interval is a frame", {1, 1, 0}, {1, 1, kFrameIntervalMs}},
        {"negative interval is a frame", {1, 1, -5}, {1, 1, kFrameIntervalMs}},
        {"huge interval is a frame", {1, 1, 1e9}, {1, 1, kFrameIntervalMs}},
        {"interval bounds stay", {1, 1, kMinMoveIntervalMs}, {1, 1, kMinMoveIntervalMs}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PadMove got = clampPadMove(c.in);
        // An exact comparison also catches a NaN that slips through, as NaN equals nothing, not
        // even itself.
        EXPECT_EQ(got.dx, c.out.dx);
        EXPECT_EQ(got.dy, c.out.dy);
        EXPECT_EQ(got.intervalMs, c.out.intervalMs);
    }
}

TEST(TouchpadGain, FlatWhenSlowLinearAboveThresholdCappedWhenFast) {
    struct Case {
        double speed;
        double gain;
    };
    // Between 0.2 and 2.2 px/ms the gain is 1 + 2 * (speed - 0.2): 0.7 gives 2, and 2.2 gives the
    // cap of 5. A NaN or negative speed counts as slow and an infinite one as fast.
    const std::vector<Case> cases = {
        {0.0, 1.0}, {0.1, 1.0},  {0.2, 1.0},  {0.7, 2.0}, {1.2, 3.0},
        {2.2, 5.0}, {50.0, 5.0}, {kNaN, 1.0}, {-3, 1.0},  {kInf, 5.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        EXPECT_DOUBLE_EQ(touchpadGain(c.speed), c.gain);
    }
    // Never falls as the finger speeds up.
    double previous = 0;
    for (double speed = 0; speed < 5; speed += 0.01) {
        EXPECT_GE(touchpadGain(speed), previous) << speed;
        previous = touchpadGain(speed);
    }
}

TEST(PointerMotion, CoalescesMovesBetweenDispatches) {
    struct Case {
        const char* name;
        std::vector<PadMove> moves;
        std::optional<PointerMotion::Step> step;
    };
    // In the fast case the two moves add up to 95.2; take() hands out 95 and holds back 0.2. A
    // step of zero on both axes is reported as no step.
    const std::vector<Case> cases = {
        {"nothing moved", {}, std::nullopt},
        {"slow moves sum unaccelerated", {{1, 2, 16}, {2, -1, 16}, {3, 0, 16}}, {{6, 1}}},
        {"opposite moves cancel", {{3, 1, 16}, {-3, -1, 16}}, std::nullopt},
        // 14 px in 10 ms is 1.4 px/ms: gain 3.4 each, so 47.6 per move.
        {"fast moves accelerate each by its own speed", {{14, 0, 10}, {14, 0, 10}}, {{95, 0}}},
        {"a fraction waits", {{0.4, -0.4, 16}}, std::nullopt},
        {"NaN moves add nothing", {{kNaN, kNaN, 16}, {2, 3, 16}}, {{2, 3}}},
        {"a flood is bounded per dispatch",
         std::vector<PadMove>(1000, PadMove{kMaxPadMove, -kMaxPadMove, 1}),
         {{kMaxPointerStep, -kMaxPointerStep}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PointerMotion motion;
        for (const PadMove& move : c.moves) motion.add(move);
        EXPECT_EQ(motion.take(), c.step);
        // The second take() must find less than a pixel on each axis, or pixels would be sent
        // twice.
        EXPECT_EQ(motion.take(), std::nullopt) << "a take leaves only a fraction";
    }
}

TEST(PointerMotion, KeepsFractionsSoSlowDragsStillMove) {
    // A quarter pixel a frame (binary fractions, so the sums are exact): a pixel every fourth.
    PointerMotion motion;
    std::vector<int> framesThatMoved;
    int x = 0;
    int y = 0;
    // take() runs in each frame, so the sum only reaches a full pixel if a take() without a step
    // leaves the fraction alone: 0.25, 0.5, 0.75, then 1 in frame 4.
    for (int frame = 1; frame <= 12; ++frame) {
        motion.add({0.25, -0.25, kFrameIntervalMs});
        if (const auto step = motion.take()) {
            framesThatMoved.push_back(frame);
            x += step->dx;
            y += step->dy;
        }
    }
    EXPECT_EQ(framesThatMoved, (std::vector<int>{4, 8, 12}));
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, -3);
}

}  // namespace
}  // namespace lecternix
