#pragma once

#include "base/async/task.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tarnvel {

using namespace std::chrono_literals;

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

/// A deadline that does not come.
inline constexpr Instant never = Instant::max();

/// The source of every `Instant` and of every timed wait in the process.
class Clock {
public:
    /// Cancels its alarm when it goes.
    using Alarm = std::shared_ptr<void>;

    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual Alarm set_alarm(const Executor& executor, Instant when, std::function<void()> ring) = 0;

    /// The system's monotonic clock, unless another was injected.
    static Clock& current();
    /// Null restores the system's clock.
    static void inject(Clock* clock);
};

inline Instant now() {
    return Clock::current().now();
}

/// Seconds that came from outside, capped at a century so that no deadline built from them overflows.
Duration saturating_seconds(uint64_t seconds);

} // namespace tarnvel
