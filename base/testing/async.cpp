/*
 * Runs test coroutines to their end, on real or simulated time. `run_simulated` drives an
 * io_context by hand and, when that has nothing ready, lets `SimulatedClock` jump to its earliest
 * alarm and ring it.
 */
#include "base/testing/async.h"

#include "base/async/blocking.h"
#include "base/async/runtime.h"

#include <map>

namespace tarnvel::testing {
namespace {

thread_local bool keeps_real_time = false;

class SimulatedClock final : public Clock {
public:
    // The current clock is taken before this one is injected, since threads that keep real time
    // are still served by it.
    SimulatedClock() : real_(current()) { inject(this); }
    ~SimulatedClock() override { inject(nullptr); }

    Instant now() const override { return keeps_real_time ? real_.now() : now_.load(); }

    Alarm set_alarm(const Executor& executor, Instant when, std::function<void()> ring) override {
        if (keeps_real_time) {
            return real_.set_alarm(executor, when, std::move(ring));
        }
        auto alarm = std::make_shared<std::function<void()>>(std::move(ring));
        // Only a weak pointer is kept: the caller owns the alarm, and dropping it cancels the
        // ring. `ring_next` passes over such entries without moving the time.
        alarms_.emplace(when, alarm);
        return alarm;
    }

    /// False when no alarm is set.
    bool ring_next() {
        while (!alarms_.empty()) {
            const auto next = alarms_.extract(alarms_.begin());
            if (const auto ring = next.mapped().lock()) {
                // An alarm set for a moment already past rings without turning the clock back.
                now_ = std::max(now(), next.key());
                (*ring)();
                return true;
            }
        }
        return false;
    }

private:
    Clock& real_;
    std::atomic<Instant> now_ = std::chrono::steady_clock::now();
    std::multimap<Instant, std::weak_ptr<std::function<void()>>> alarms_;
};

} // namespace

void keep_real_time_on_this_thread() {
    keeps_real_time = true;
}

void run(std::function<Task<>()> body) {
    Runtime runtime(3);
    runtime.run(body());
    EXPECT_TRUE(drain_blocking_pool(30s));
}

void run_simulated(std::function<Task<>()> body) {
    SimulatedClock clock;
    asio::io_context context;
    bool finished = false;
    asio::co_spawn(make_strand(context.get_executor()), body(), [&](const std::exception_ptr& exception) {
        finished = true;
        if (exception) {
            std::rethrow_exception(exception);
        }
    });
    while (!finished) {
        // Asked before the poll, so that results posted by finished jobs run before time can jump.
        const bool pool_idle = drain_blocking_pool(0s);
        if (context.poll() == 0 && !(pool_idle && clock.ring_next())) {
            context.run_one_for(1ms);
        }
    }
    EXPECT_TRUE(drain_blocking_pool(30s));
}

} // namespace tarnvel::testing
