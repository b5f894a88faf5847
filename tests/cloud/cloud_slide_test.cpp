/*
 * Checks the JSON body built for a slide number, then drives a CloudSlideTeller through made-up
 * time to see what it tells and when. The table-driven test plays its cases through run(), which
 * gives each one a fresh teller and feeds it wishes, answers and room changes. Times are handed to
 * the teller as time points, so nothing here sleeps. The last test calls the teller directly,
 * because it has to answer a telling that is no longer the latest, and run() answers the latest
 * one.
 */
#include "cloud/cloud_slide.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lecternix {
namespace {

using namespace std::chrono_literals;
using Slide = std::optional<CloudSlideNumber>;
using Teller = CloudSlideTeller;

// The whole text is compared, so member order and the absence of spaces count too. The quote
// inside the key must come out with a backslash, and a missing slide must be written as null, not
// left out.
TEST(CloudSlideBody, NamesTheRoomItsKeyAndTheNumberOrNull) {
    EXPECT_EQ(
        cloudSlideBody("AB12CD", "k\"ey", CloudSlideNumber{4, 12}),
        R"({"action":"slide","room":"AB12CD","key":"k\"ey","slide":{"number":4,"count":12}})");
    EXPECT_EQ(cloudSlideBody("AB12CD", "key", std::nullopt),
              R"({"action":"slide","room":"AB12CD","key":"key","slide":null})");
}

// A teller driven through time: what it is told, and what it tells when. Each step is one of
// want / withdraw / the answer to the last telling, at a time after the start; after each, every
// telling due up to the step's time is taken (as the receiver's timer does).
struct Step {
    std::chrono::milliseconds at;
    // Room starts another room. Look does nothing by itself: it lets time pass, so that tellings
    // due by then are taken and recorded.
    enum { Want, Withdraw, Kept, Failed, Refused, Room, Look } what;
    Slide slide = std::nullopt;
};
struct Told {
    std::chrono::milliseconds at;
    Slide slide;
    // Compares time and slide, so a right number told at the wrong moment fails a case.
    bool operator==(const Told&) const = default;
};

// Returns the tellings in the order they were taken. The steps must be listed by rising time,
// since each one moves the teller's clock to its own time.
std::vector<Told> run(const std::vector<Step>& steps) {
    const Teller::Clock::time_point start{};
    Teller teller;
    std::vector<Told> told;
    // The number of the latest telling, from either place that takes one; Kept, Failed and Refused
    // hand it back as the telling they answer.
    std::uint64_t last = 0;
    for (const Step& step : steps) {
        const Teller::Clock::time_point now = start + step.at;
        // The timer set for a telling that waited fires before this step.
        while (const std::optional<Teller::Clock::time_point> due = teller.nextAt()) {
            // A telling due exactly at the step's time is still taken here, before the step can
            // change what is wanted.
            if (*due > now) break;
            // A due time before the start counts as the start, so that no negative time is
            // recorded.
            const Teller::Clock::time_point fires = std::max(*due, start);
            const std::optional<Teller::Telling> telling = teller.take(fires);
            // If the teller names a due time but hands nothing over, asking again at that same
            // time could loop forever.
            if (!telling) break;
            told.push_back({std::chrono::duration_cast<std::chrono::milliseconds>(fires - start),
                            telling->slide});
            last = telling->number;
        }
        switch (step.what) {
            case Step::Want:
                teller.want(step.slide);
                break;
            case Step::Withdraw:
                // The second argument is what sets a withdrawal apart from wanting no number:
                // after a telling at 0 ms, null goes out at 100 ms instead of waiting until 1000
                // ms.
                teller.want(std::nullopt, true);
                break;
            case Step::Kept:
                teller.kept(last);
                break;
            case Step::Failed:
                teller.failed(last);
                break;
            case Step::Refused:
                teller.refused(last);
                break;
            case Step::Room:
                teller.startRoom();
                break;
            case Step::Look:
                break;
        }
        // Takes what the step itself made due, such as the first number at 0 ms or a new room's
        // number at 300 ms.
        if (const std::optional<Teller::Telling> telling = teller.take(now)) {
            told.push_back({step.at, telling->slide});
            last = telling->number;
        }
    }
    return told;
}

TEST(CloudSlideTeller, TellsEachChangeAtMostOnceASecondAndOnlyWhatIsWantedThen) {
    const CloudSlideNumber four{4, 12}, five{5, 12}, six{6, 12}, seven{7, 12};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<Told> told;
    };
    // Waits run from the telling, not from its answer. In the failure case the tellings at 0, 2000
    // and 6000 ms fail, giving waits of 2 s, 4 s and then the 5 s limit, hence 2000, 6000 and
    // 11000 ms. The answer Kept ends the row of failures, so five, wanted at 11200 ms, needs just
    // the normal second after 11000 ms and goes at 12000 ms.
    const Case cases[] = {
        {"a new room with no number tells nothing", {{0ms, Step::Want}, {5s, Step::Look}}, {}},
        {"the first number at once, the same again never",
         {{0ms, Step::Want, four}, {10ms, Step::Kept}, {3s, Step::Want, four}, {9s, Step::Look}},
         {{0ms, four}}},
        {"a change within the second waits for it",
         {{0ms, Step::Want, four}, {300ms, Step::Want, five}, {2s, Step::Look}},
         {{0ms, four}, {1000ms, five}}},
        {"slides flipped past within the second are never told",
         {{0ms, Step::Want, four},
          {200ms, Step::Want, five},
          {400ms, Step::Want, six},
          {600ms, Step::Want, seven},
          {3s, Step::Look}},
         {{0ms, four}, {1000ms, seven}}},
        {"back to the told number before the second is up: nothing more",
         {{0ms, Step::Want, four},
          {200ms, Step::Want, five},
          {400ms, Step::Want, four},
          {3s, Step::Look}},
         {{0ms, four}}},
        {"a change a second later goes at once",
         {{0ms, Step::Want, four}, {1500ms, Step::Want, five}},
         {{0ms, four}, {1500ms, five}}},
        {"no program telling any more: null, spaced like a change",
         {{0ms, Step::Want, four}, {100ms, Step::Want}, {2s, Step::Look}},
         {{0ms, four}, {1000ms, std::nullopt}}},
        {"the presenter withdraws it: null at once",
         {{0ms, Step::Want, four}, {100ms, Step::Withdraw}, {2s, Step::Look}},
         {{0ms, four}, {100ms, std::nullopt}}},
        {"withdrawing what was never told tells nothing",
         {{0ms, Step::Withdraw}, {2s, Step::Look}},
         {}},
        {"a failed telling is told again, later after each failure in a row",
         {{0ms, Step::Want, four},
          {50ms, Step::Failed},    // again at 2 s
          {2100ms, Step::Failed},  // again at 6 s
          {6100ms, Step::Failed},  // again at 11 s (5 s at most)
          {11100ms, Step::Kept},
          {11200ms, Step::Want, five},  // a second after the last telling
          {13s, Step::Look}},
         {{0ms, four}, {2000ms, four}, {6000ms, four}, {11000ms, four}, {12000ms, five}}},
        {"a change after a failure waits out the failure's wait",
         {{0ms, Step::Want, four},
          {50ms, Step::Failed},
          {500ms, Step::Want, five},
          {3s, Step::Look}},
         {{0ms, four}, {2000ms, five}}},
        {"a relay that refuses slide numbers is not asked again for the same",
         {{0ms, Step::Want, four},
          {50ms, Step::Refused},
          {5s, Step::Want, five},
          {5050ms, Step::Refused},
          {20s, Step::Look}},
         {{0ms, four}, {5000ms, five}}},
        {"a new room shows none: its number is told at once",
         {{0ms, Step::Want, four}, {10ms, Step::Kept}, {300ms, Step::Room}, {1s, Step::Look}},
         {{0ms, four}, {300ms, four}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(run(test.steps), test.told);
    }
}

// Only the answer to the last telling counts: an earlier one's failure, coming late, says
// nothing of what the relay shows now.
TEST(CloudSlideTeller, AnAnswerToAnEarlierTellingChangesNothing) {
    const Teller::Clock::time_point start{};
    Teller teller;
    teller.want(CloudSlideNumber{4, 12});
    const std::optional<Teller::Telling> first = teller.take(start);
    ASSERT_TRUE(first);
    // The first telling is still unanswered here; a new wish does not wait for that answer, only
    // for the second to pass.
    teller.want(CloudSlideNumber{5, 12});
    const std::optional<Teller::Telling> second = teller.take(start + 1s);
    ASSERT_TRUE(second);
    EXPECT_NE(first->number, second->number);
    teller.failed(first->number);
    teller.refused(first->number);
    EXPECT_EQ(teller.nextAt(), std::nullopt) << "the relay shows the second";
    // Ten seconds is beyond the longest wait after a failure, so a repeat caused by the late
    // answers would show up here.
    EXPECT_EQ(teller.take(start + 10s), std::nullopt);

    // Nor does the answer to the last telling of the room before, once another room started.
    teller.want(std::nullopt);
    // With no number wanted and a new room that shows none, there is nothing left to tell, and the
    // old room's failure must not bring a telling back.
    teller.startRoom();
    teller.failed(second->number);
    EXPECT_EQ(teller.nextAt(), std::nullopt) << "the new room shows none, as wanted";
}

}  // namespace
}  // namespace lecternix
