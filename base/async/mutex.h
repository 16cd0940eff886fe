#pragma once

#include "base/async/flag.h"
#include "base/async/task.h"

#include <memory>

namespace tarnvel {

/// A lock that a task may hold across a wait. First come, first served. Copies share one lock.
class AsyncMutex {
    struct State;
    struct Unlock {
        void operator()(State* state) const;
        std::shared_ptr<State> keep_alive;
    };

public:
    using Guard = std::unique_ptr<State, Unlock>;

    AsyncMutex();

    /// `const auto guard = co_await mutex.lock();`
    Task<Guard> lock() const { return acquire(state_); }

private:
    static Task<Guard> acquire(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

} // namespace tarnvel
