#pragma once

#include "base/async/flag.h"
#include "base/async/task.h"

#include <initializer_list>

namespace tarnvel {

/// Tells a task that its owner wants it to end. A default one never does.
class StopToken {
public:
    bool requested() const { return flag_.is_set(); }
    const Flag& ready() const { return flag_; }

private:
    friend class StopSource;
    Flag flag_;
};

/// The owner's end. Copies share one signal; any thread may give it.
class StopSource {
public:
    StopSource() = default;
    /// Also stops when one of the parents does, for as long as this source or a copy lives.
    StopSource(std::initializer_list<StopToken> parents);

    void request() const { token_.flag_.set(); }
    bool requested() const { return token_.requested(); }
    const StopToken& token() const { return token_; }
    const Flag& ready() const { return token_.ready(); }

private:
    StopToken token_;
    std::shared_ptr<std::vector<Flag::Listener>> links_;
};

/// Interrupts a wait that `wait_any` cannot race, such as a socket's: once the stop is requested the action runs
/// on the executor, unless this object has gone by then. Made and destroyed on that executor.
///
///     const OnStop interrupt(stop, socket.get_executor(), [&] { socket.cancel(); });
///     while (!stop.requested()) { ... co_await socket.async_receive(buffer, use_task) ... }
class [[nodiscard]] OnStop {
public:
    OnStop(const StopToken& stop, Executor executor, std::function<void()> action);

private:
    std::shared_ptr<std::function<void()>> action_;
    Flag::Listener listener_;
};

} // namespace tarnvel
