/*
 * Tests the coroutine building blocks: queues, one-shot values, the async mutex, task groups,
 * blocking jobs and strands. The simulated tests sleep for seconds or an hour and can compare
 * elapsed time exactly. The strand and runtime tests order their steps with flags instead, and the
 * runtime ones stop spinning after five real seconds, so that a failure shows up as a failed
 * check.
 */
#include "base/async/blocking.h"
#include "base/async/mutex.h"
#include "base/async/queue.h"
#include "base/async/runtime.h"
#include "base/async/task_group.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"

#include <gmock/gmock.h>

namespace tarnvel {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Task<> produce(Queue<int> queue, int count) {
    for (int i = 0; i < count; ++i) {
        co_await queue.push(i);
    }
    queue.close();
}

// With room for 4 items and 5000 to send, the producers have to wait again and again while the
// reader races both queues. Each queue must still come out as 0, 1, 2 and so on without a gap.
ASYNC_TEST(WaitAny, RacingTwoQueuesFedFromOtherStrandsLosesNothing) {
    constexpr int count = 5000;
    const Executor executor = co_await asio::this_coro::executor;
    const std::array queues{Queue<int>(4), Queue<int>(4)};
    TaskGroup first(make_strand(executor));
    TaskGroup second(make_strand(executor));
    first.spawn("first", produce(queues[0], count));
    second.spawn("second", produce(queues[1], count));

    // next[i] is both the value expected next from queue i and the number taken from it so far, so
    // the loop ends once each has given 5000.
    std::array next{0, 0};
    while (next != std::array{count, count}) {
        co_await wait_any(queues[0], queues[1]);
        // Both queues are tried after each wake-up, since either or both may have an item by then.
        for (size_t i = 0; i < queues.size(); ++i) {
            if (const auto item = queues[i].try_pop()) {
                EXPECT_EQ(*item, next[i]++);
            }
        }
    }
    co_await first.join();
    co_await second.join();
}

// Items 1 and 2 fill the queue, so 3 is refused as full. After the close a push is refused for
// that reason instead, but the two items still come out before the empty result marks the end.
ASYNC_TEST(Queue, RefusesWhenFullOrClosedAndDrainsBeforeItEnds) {
    const Queue<int> queue(2);
    EXPECT_EQ(queue.try_push(1), PushResult::Pushed);
    EXPECT_EQ(queue.try_push(2), PushResult::Pushed);
    EXPECT_EQ(queue.try_push(3), PushResult::Full);
    queue.close();
    EXPECT_EQ(queue.try_push(4), PushResult::Closed);
    EXPECT_EQ(co_await queue.pop(), 1);
    // An item is known to be there, so the blocking form returns without holding up this thread.
    EXPECT_EQ(queue.pop_blocking(), 2);
    EXPECT_EQ(co_await queue.pop(), std::nullopt);
}

// The order of send and close decides. A value sent first survives the close, and a second send is
// refused even though nobody has taken the first. After a close with nothing sent, the receiver
// gets an empty result.
ASYNC_TEST(OneShot, AValueSentBeforeTheReceiverGivesUpIsStillThere) {
    const OneShot<int> in_time;
    EXPECT_TRUE(in_time.send(1));
    EXPECT_FALSE(in_time.send(2));
    in_time.close();
    EXPECT_EQ(co_await in_time.take(), 1);

    const OneShot<int> late;
    late.close();
    EXPECT_FALSE(late.send(1));
    EXPECT_EQ(co_await late.take(), std::nullopt);
}

// Notes its id on entry and the negated id on leaving, with the guard alive in between. Two
// holders at once would show as 1, 2 in a row instead of 1, -1.
Task<> hold(AsyncMutex mutex, int id, std::vector<int>& order) {
    const auto guard = co_await mutex.lock();
    order.push_back(id);
    co_await sleep_for(10s, {});
    order.push_back(-id);
}

SIMULATED_TEST(AsyncMutex, IsHeldAcrossWaitsAndHandedOnInOrder) {
    const Instant start = now();
    const AsyncMutex mutex;
    std::vector<int> order;
    TaskGroup tasks(co_await asio::this_coro::executor);
    for (const int id : {1, 2, 3}) {
        tasks.spawn("holder", hold(mutex, id, order));
    }
    co_await tasks.join();
    // One after the other, three holds of 10 s take exactly 30 s; side by side they would take 10
    // s.
    EXPECT_THAT(order, ElementsAre(1, -1, 2, -2, 3, -3));
    EXPECT_EQ(now() - start, 30s);
}

Task<> clean_up_slowly(StopToken stop, bool& cleaned) {
    // Practically endless, so it can only end by the stop, which the false result confirms. The
    // next sleep gets an empty token, because the stop already requested would cut it short too.
    EXPECT_FALSE(co_await sleep_for(saturating_seconds(UINT64_MAX), stop));
    co_await sleep_for(1s, {});
    cleaned = true;
}

Task<> explode() {
    // The co_return below is not reached, but it makes this function a coroutine. Without it the
    // throw would come out of the call in the test itself rather than out of the spawned task.
    throw std::runtime_error("boom");
    co_return;
}

SIMULATED_TEST(TaskGroup, FollowsItsParentWaitsForCleanUpAndContainsExceptions) {
    const LogCapture logs;
    const StopSource parent;
    bool cleaned = false;
    TaskGroup tasks(co_await asio::this_coro::executor, parent.token());
    tasks.spawn("bomb", explode());
    tasks.spawn("worker", clean_up_slowly(tasks.stop_token(), cleaned));
    co_await sleep_for(1h, {});
    // The request reaches the worker through the group's token, which follows the parent's. The
    // join must then outlast the worker's extra second, or cleaned would still be false.
    parent.request();
    co_await tasks.join();
    EXPECT_TRUE(cleaned);
    EXPECT_THAT(logs.text(), HasSubstr("error task failed task=bomb err=boom"));
}

ASYNC_TEST(Blocking, AnExceptionBecomesAnErrorAndASlowJobCanBeAbandoned) {
    EXPECT_EQ(must(co_await run_blocking("adding", [] { return 1 + 1; })), 2);
    EXPECT_EQ(error_of(co_await run_blocking("the job", [] { throw std::runtime_error("boom"); })), "the job: boom");

    const Flag release;
    // This job cannot end before release is set, so after 1 ms there must be no result to take. It
    // is released and taken at the end, so that it does not outlive the test.
    const auto slow = start_blocking("waiting", [release] { block_until_any(release); });
    co_await wait_any(slow, 1ms);
    EXPECT_FALSE(slow.try_take());
    release.set();
    EXPECT_TRUE(co_await slow.take());
}

Task<int> block_the_strand(Flag entered, Flag release) {
    entered.set();
    // Holds the thread itself, not just this coroutine, so nothing else on the strand can run
    // until the release.
    block_until_any(release);
    co_return 7;
}

Task<> release_when_entered(Flag entered, Flag release) {
    co_await wait_any(entered);
    release.set();
}

// The releasing task runs on the strand of the test, and the job on a new one waits for it. If the
// busy strand held up the first, neither could go on and the test would hang.
ASYNC_TEST(Strand, ABusyOneDoesNotHoldUpTheOneItWasMadeFrom) {
    const Executor executor = co_await asio::this_coro::executor;
    const Flag entered;
    const Flag release;
    TaskGroup tasks(executor);
    tasks.spawn("release", release_when_entered(entered, release));
    EXPECT_EQ(co_await run_on(make_strand(executor), block_the_strand(entered, release)), 7);
    co_await tasks.join();
}

Task<> note_thread(std::atomic<std::thread::id>* thread) {
    *thread = std::this_thread::get_id();
    co_return;
}

// The coroutine spins without suspending, so only another thread can fill in audio_thread. A
// default thread id stands for audio that has not run yet.
TEST(Runtime, CallAudioGoesOnWhileTheOnlyOtherThreadIsBusy) {
    Runtime runtime(1, 1);
    runtime.run([]() -> Task<> {
        std::atomic<std::thread::id> audio_thread;
        TaskGroup audio(make_media_strand(co_await asio::this_coro::executor));
        audio.spawn("audio", note_thread(&audio_thread));
        // Never yields, so audio that shared this thread could not run before the deadline.
        for (const auto deadline = std::chrono::steady_clock::now() + 5s;
             audio_thread.load() == std::thread::id() && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::yield();
        }
        EXPECT_NE(audio_thread.load(), std::thread::id());
        EXPECT_NE(audio_thread.load(), std::this_thread::get_id());
        co_await audio.join();
    }());
}

Task<> wait_for_the_other_call(const Flag* entered, const Flag* other_ran) {
    entered->set();
    // Never yields: a call that shared this thread could not run meanwhile.
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         !other_ran->is_set() && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::yield();
    }
    EXPECT_TRUE(other_ran->is_set());
    co_return;
}

Task<> run_once(const Flag* ran) {
    ran->set();
    co_return;
}

// If both strands landed on the same media thread, the second call could not set its flag while
// the first one spins, and the check would fail after five seconds.
TEST(Runtime, CallsTakeTheMediaThreadsInTurn) {
    Runtime runtime(1, 2);
    runtime.run([]() -> Task<> {
        const Executor control = co_await asio::this_coro::executor;
        const Flag entered;
        const Flag other_ran;
        TaskGroup busy(make_media_strand(control));
        TaskGroup other(make_media_strand(control));
        busy.spawn("busy call", wait_for_the_other_call(&entered, &other_ran));
        // The busy call must already occupy its thread. Otherwise the other call could run first,
        // and the test would pass even with one thread for both.
        co_await wait_any(entered);
        other.spawn("other call", run_once(&other_ran));
        co_await busy.join();
        co_await other.join();
    }());
}

} // namespace
} // namespace tarnvel
