/*
 * Grants a lock in order of arrival by queueing one flag per caller. Releasing pops the holder's
 * flag and sets the next one while the queue still holds it, so a newcomer cannot overtake.
 */
#include "base/async/mutex.h"

#include "base/async/wait.h"

#include <deque>

namespace tarnvel {

struct AsyncMutex::State {
    std::mutex mutex;
    /// The holder first, then those that wait.
    std::deque<Flag> turns;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

Task<AsyncMutex::Guard> AsyncMutex::acquire(std::shared_ptr<State> state) {
    const Flag turn;
    bool free = false;
    {
        const std::scoped_lock lock(state->mutex);
        // Read before the push: an empty queue means that this caller becomes the holder without
        // waiting.
        free = state->turns.empty();
        state->turns.push_back(turn);
    }
    if (!free) {
        co_await wait_any(turn);
    }
    co_return Guard(state.get(), Unlock{state});
}

void AsyncMutex::Unlock::operator()(State* state) const {
    const std::scoped_lock lock(state->mutex);
    state->turns.pop_front();
    if (!state->turns.empty()) {
        state->turns.front().set();
    }
}

} // namespace tarnvel
