#pragma once

#include "base/async/stop.h"

#include <string>

namespace tarnvel {

/// The owner of tasks that run on their own: it gives them their stop signal and waits for them to end.
/// Its destructor only asks them to stop, so a task that borrows from the owner is joined first.
class TaskGroup {
public:
    explicit TaskGroup(Executor executor, const StopToken& parent = {});
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { request_stop(); }

    /// The task begins after the caller next waits. An exception that escapes it is logged under its name and
    /// ends nothing else.
    void spawn(std::string name, Task<> task);

    const StopToken& stop_token() const { return stop_.token(); }
    void request_stop() const { stop_.request(); }

    /// Waits until no task is left. Never awaited by one of the group's own tasks.
    Task<> join() const;
    Task<> stop_and_join() const;

    /// No task is left.
    const Flag& ready() const;
    const Executor& executor() const { return executor_; }

private:
    struct State;

    Executor executor_;
    StopSource stop_;
    std::shared_ptr<State> state_;
};

} // namespace tarnvel
