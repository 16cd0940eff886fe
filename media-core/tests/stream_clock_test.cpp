#include "media-core/stream_clock.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvel::media {
namespace {

using namespace std::chrono_literals;

TEST(StreamClock, StartsATalkspurtWhereArrivalAndTimestampsPartAndPlacesItByArrival) {
    // After a second of 20 ms packets on time, one that comes `after` the last, `ahead` of it in the stream.
    struct Case {
        std::string_view what;
        int after;
        int ahead;
        bool starts;
        bool marked = false;
        bool starts_stream = false;
    };
    for (const auto& [what, after, ahead, starts, marked, starts_stream] : {
             Case{"the next", 160, 160, false},
             {"after a spike", 3200, 160, false},
             {"after a silence whose timestamps go on", 8000, 8000, true},
             {"after a pause over which the timestamps stood still", 80000, 160, true},
             {"where the timestamps jump ahead", 160, 16000, true},
             {"marked after a silence", 2400, 2400, true, true},
             {"marked, and continuing", 160, 160, false, true},
             {"starting a stream", 160, 160, true, false, true},
         }) {
        StreamClock clock(8000);
        for (int packet = 0; packet < 50; ++packet) {
            clock.arrive({.position = 160 * packet}, 160, 160 * (packet + 1));
        }
        const int64_t now = (50 * 160) + after;
        const StreamClock::Arrival arrival =
            clock.arrive({.position = (49 * 160) + ahead, .starts = starts_stream, .marked = marked}, 160, now);
        EXPECT_EQ(arrival.starts_talkspurt, starts) << what;
        EXPECT_EQ(arrival.stood_still, what == "after a pause over which the timestamps stood still") << what;
        if (starts) {
            EXPECT_EQ(arrival.at + 160, now) << what;
            EXPECT_EQ(arrival.late, 0) << what;
        } else {
            EXPECT_EQ(arrival.at, (49 * 160) + ahead) << what;
            EXPECT_EQ(arrival.late, after - 160) << what;
        }
    }
}

TEST(StreamClock, IsLateByAPacketsEndAndMovesBackForWhatComesEarly) {
    StreamClock clock(8000);
    // A late start: the first 16 packets come at once, 300 ms after the first was said, and the next on time.
    EXPECT_EQ(clock.arrive({.position = 0}, 160, 2560).at, 2400);
    int64_t early = 0;
    for (int packet = 1; packet < 16; ++packet) {
        early += clock.arrive({.position = 160 * packet}, 160, 2560).early;
    }
    const StreamClock::Arrival on_time = clock.arrive({.position = 2560}, 160, 2720);
    EXPECT_EQ(early + on_time.early, 2400);
    EXPECT_EQ(on_time.at, 2560);
    EXPECT_EQ(on_time.late, 0);
    // 200 ms, sent once it has all been said, is on time; it is late only once it comes after its end.
    EXPECT_EQ(clock.arrive({.position = 2720}, 1600, 4320).late, 0);
    EXPECT_EQ(clock.arrive({.position = 4320}, 1600, 6000).late, 80);
}

TEST(LeastBehind, MovesOnAStreamThatStaysBehindAndNothingThatCatchesUp) {
    // 20 ms chunks for 10 s at 8000 Hz, each `behind` its place by so many samples before any move.
    struct Case {
        std::string_view what;
        std::function<int64_t(int)> behind;
        int64_t moved;
    };
    for (const auto& [what, behind, moved] : {
             Case{"on time", [](int) { return 0; }, 0},
             {"a spike of a second",
              [](int chunk) { return chunk >= 100 && chunk < 150 ? 8000 - (160 * (chunk - 100)) : 0; }, 0},
             {"jitter of up to 300 ms", [](int chunk) { return chunk % 3 == 0 ? 0 : 2400; }, 0},
             {"jitter of 100 to 300 ms that begins",
              [](int chunk) { return chunk < 100      ? 0
                                     : chunk % 3 == 0 ? 800
                                                      : 2400; }, 0},
             {"behind by 40 ms for good", [](int chunk) { return chunk >= 100 ? 320 : 0; }, 0},
             {"behind by 300 ms for good", [](int chunk) { return chunk >= 100 ? 2400 : 0; }, 2400},
             // Of its 300 ms behind, 98 ms are left.
             {"a clock 3 % slow", [](int chunk) { return chunk * 160 * 3 / 100; }, 1612},
         }) {
        LeastBehind least(8000);
        least.restart(0);
        int64_t total = 0;
        for (int chunk = 0; chunk < 500; ++chunk) {
            const int64_t now = 160 * (chunk + 1);
            total += least.moved_on(now, behind(chunk) - total);
            EXPECT_LE(behind(chunk) - total, chunk >= 100 && chunk < 150 ? 8000 : 2400) << what;
        }
        EXPECT_EQ(total, moved) << what;
    }
}

} // namespace
} // namespace tarnvel::media
