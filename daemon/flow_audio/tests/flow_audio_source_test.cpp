/*
 * Drives a `FlowAudioSource` by hand, where each `next_frame` stands for one tick of the call's
 * sending loop. Requests run as tasks beside it and push their result as text into a queue, whose
 * size tells how many have ended. Nothing is served unless a test asks for frames, so a request
 * must not be awaited on the same path that produces the ticks.
 */
#include "base/async/task_group.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "daemon/audio_io/testing/sound_card.h"
#include "daemon/flow_audio/flow_audio_source.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using ::testing::ElementsAre;

// What `error_of` gives for a request that succeeded.
const std::string no_error = "(no error)";

Task<> report(Task<Result<>> request, Queue<std::string> results) {
    results.try_push(error_of(co_await std::move(request)));
}

/// A source that is made then has its ticks at round times.
Task<Instant> next_whole_second() {
    // In simulated time this wakes exactly on the second, which lets the tests compare ticks with
    // round numbers.
    co_await sleep_until(std::chrono::ceil<std::chrono::seconds>(now()), {});
    co_return now();
}

media::AudioClip constant(float value, size_t samples, uint32_t sample_rate) {
    return {std::vector(samples, value), sample_rate};
}

SIMULATED_TEST(FlowAudioSource, PromptsFollowEachOtherInWholeFramesAtOneATick) {
    const Instant start = co_await next_whole_second();
    FlowAudioSource source;
    const Queue<std::string> results;
    TaskGroup requests(co_await asio::this_coro::executor);
    // At 44,100 Hz a 20 ms frame has 882 samples, so 892 samples fill one frame and 10 samples of
    // the next. The four requests just fit into the source's queue.
    requests.spawn("first", report(source.play_clip(constant(1, 882 + 10, 44'100), {}), results));
    requests.spawn("empty", report(source.play_clip(constant(1, 0, 8000), {}), results));
    requests.spawn("third", report(source.play_clip(constant(1, 320, 16'000), {}), results));
    requests.spawn("too slow to sound", report(source.play_clip(constant(1, 100, 40), {}), results));
    // Lets the tasks hand in their requests before the first tick.
    co_await sleep_for(1ms, {});

    std::vector<std::string> ticks;
    for (int i = 0; i < 8; ++i) {
        const auto frame = must(co_await source.next_frame({}));
        ticks.push_back(fmt::format("{} ms: {} of {} at {}, {} done", (now() - start) / 1ms,
                                    std::ranges::count(frame.samples, 1), frame.samples.size(), frame.sample_rate,
                                    results.size()));
    }
    // Each prompt ends with one silent frame, and its request shows as done at the following tick.
    // The first takes 2 + 1 ticks, the empty one 1, the third 1 + 1 and the last 1, because a 20
    // ms frame at 40 Hz holds no sample. The eighth tick is idle. Asking 1 ms late for the first
    // frame does not move the second from 20 ms.
    EXPECT_THAT(ticks, ElementsAre("1 ms: 882 of 882 at 44100, 0 done", "20 ms: 10 of 882 at 44100, 0 done",
                                   "40 ms: 0 of 882 at 44100, 0 done", "60 ms: 0 of 160 at 8000, 1 done",
                                   "80 ms: 320 of 320 at 16000, 2 done", "100 ms: 0 of 320 at 16000, 2 done",
                                   "120 ms: 0 of 160 at 8000, 3 done", "140 ms: 0 of 160 at 8000, 4 done"));
    co_await requests.join();
}

SIMULATED_TEST(FlowAudioSource, ALateLoopCatchesUpWithoutShiftingTheSchedule) {
    const Instant start = co_await next_whole_second();
    FlowAudioSource source;
    co_await sleep_for(110ms, {});
    // The ticks due at 0, 20, 40, 60, 80 and 100 ms are all overdue, so six frames come without a
    // wait. The seventh belongs to 120 ms.
    for (int i = 0; i < 6; ++i) {
        co_await source.next_frame({});
    }
    EXPECT_EQ(now() - start, 110ms);
    co_await source.next_frame({});
    EXPECT_EQ(now() - start, 120ms);
}

SIMULATED_TEST(FlowAudioSource, TheEndOfTheCallAnswersEveryRequest) {
    FlowAudioSource source;
    const Queue<std::string> results;
    TaskGroup requests(co_await asio::this_coro::executor);
    requests.spawn("playing", report(source.play_clip(constant(1, 8000, 8000), {}), results));
    requests.spawn("queued", report(source.play_clip(constant(1, 8000, 8000), {}), results));
    co_await sleep_for(1ms, {});
    // One tick starts the first prompt and leaves the second in the queue, so `close` has to
    // answer a request in each of the two places.
    co_await source.next_frame({});
    co_await source.close();
    co_await requests.join();
    EXPECT_EQ(results.try_pop(), "flow audio source dropped before the prompt finished");
    EXPECT_EQ(results.try_pop(), "flow audio source dropped before the prompt finished");
    EXPECT_EQ(error_of(co_await source.play_clip({}, {})), "flow audio source closed — call ended");
}

ASYNC_TEST(FlowAudioSource, AMicrophoneThatDiesIsFollowedBySilenceAtTheUsualPace) {
    SoundCard card;
    FlowAudioSource source;
    const Queue<std::string> results;
    TaskGroup requests(co_await asio::this_coro::executor);
    CallDevices first = must(co_await open_call_devices({}, {}));
    CallDevices second = must(co_await open_call_devices({}, {}));
    requests.spawn("first", report(source.hand_over(std::move(first)), results));
    // The hand-over is served at a tick, so it would not end without frames being asked for.
    while (results.size() == 0) {
        co_await source.next_frame({});
    }
    EXPECT_EQ(results.try_pop(), no_error);
    EXPECT_EQ(error_of(co_await source.hand_over(std::move(second))),
              "flow audio source closed — call ended or already handed over");
    for (int i = 0; i < 50; ++i) {
        // The source's own idle silence is at 8000 Hz; another rate shows that the frame comes
        // from the microphone.
        EXPECT_NE(must(co_await source.next_frame({})).sample_rate, 8000);
    }

    card.unplug();
    Instant lost;
    do {
        lost = now();
    } while (must(co_await source.next_frame({})).sample_rate != 8000);
    for (int i = 0; i < 10; ++i) {
        co_await source.next_frame({});
    }
    // Ten frames at 20 ms take 200 ms. The bound leaves 10 ms for the jitter of a real clock.
    EXPECT_GE(now() - lost, 190ms);
    co_await source.close();
    co_await requests.join();
}

} // namespace
} // namespace tarnvel::daemon
