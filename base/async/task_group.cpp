/*
 * Runs detached tasks on one executor and counts them under a mutex, which also keeps an idle flag
 * in step with the count. Joining waits for that flag, and stopping requests the stop before it
 * joins.
 */
#include "base/async/task_group.h"

#include "base/async/wait.h"
#include "base/log.h"

namespace tarnvel {
namespace {

constexpr Logger logger{"tarnvel_base"};

Task<> contain(std::string name, Task<> task) {
    // Spawning can enter an idle strand inline; this puts the task's own work behind a post.
    co_await yield();
    try {
        co_await std::move(task);
    } catch (...) {
        logger.error("task failed", {{"task", name}, {"err", current_exception_error()}});
    }
}

Task<> wait_until_set(Flag flag) {
    // Another spawn may clear the flag between the wake-up and the resumption, so it is checked
    // again.
    while (!flag.is_set()) {
        co_await wait_any(flag);
    }
}

Task<> stop_then(StopSource stop, Task<> task) {
    // Runs once the coroutine is awaited, not when it is created.
    stop.request();
    co_await std::move(task);
}

} // namespace

struct TaskGroup::State {
    std::mutex mutex;
    size_t running = 0;
    Flag idle;
};

TaskGroup::TaskGroup(Executor executor, const StopToken& parent)
    : executor_(std::move(executor)), stop_({parent}), state_(std::make_shared<State>()) {
    // A new group has no tasks, so joining it must not hang.
    state_->idle.set();
}

void TaskGroup::spawn(std::string name, Task<> task) {
    {
        const std::scoped_lock lock(state_->mutex);
        // Counted here rather than inside the task, so a join straight after the spawn already
        // waits for it.
        ++state_->running;
        state_->idle.clear();
    }
    // Holds the state rather than the group, which may be gone when the task ends.
    asio::co_spawn(executor_, contain(std::move(name), std::move(task)), [state = state_](const std::exception_ptr&) {
        const std::scoped_lock lock(state->mutex);
        if (--state->running == 0) {
            state->idle.set();
        }
    });
}

Task<> TaskGroup::join() const {
    return wait_until_set(state_->idle);
}

Task<> TaskGroup::stop_and_join() const {
    return stop_then(stop_, join());
}

const Flag& TaskGroup::ready() const {
    return state_->idle;
}

} // namespace tarnvel
