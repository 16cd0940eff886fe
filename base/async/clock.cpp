/*
 * Backs the process-wide clock with Boost.Asio steady timers and keeps the atomic pointer through
 * which an injected clock takes the default one's place.
 */
#include "base/async/clock.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace tarnvel {
namespace {

class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }

    Alarm set_alarm(const Executor& executor, Instant when, std::function<void()> ring) override {
        auto timer = std::make_shared<asio::steady_timer>(executor, when);
        // Destroying the timer completes a pending wait with an error, so the handler still runs
        // but does not ring.
        timer->async_wait([ring = std::move(ring)](boost::system::error_code cancelled) {
            if (!cancelled) {
                ring();
            }
        });
        return timer;
    }
};

SystemClock system_clock;
std::atomic<Clock*> current_clock{&system_clock};

} // namespace

Clock& Clock::current() {
    return *current_clock.load(std::memory_order_acquire);
}

void Clock::inject(Clock* clock) {
    current_clock = clock ? clock : &system_clock;
}

Duration saturating_seconds(uint64_t seconds) {
    // The cap comes before the conversion to the clock's finer ticks: 5 stays 5 seconds, while the
    // largest `uint64_t` becomes 100 years.
    constexpr uint64_t century = std::chrono::seconds(std::chrono::years(100)).count();
    return std::chrono::seconds(std::min(seconds, century));
}

} // namespace tarnvel
