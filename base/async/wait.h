#pragma once

#include "base/async/clock.h"
#include "base/async/stop.h"

namespace tarnvel {

/// What one wait is for.
class WaitSet {
public:
    void add(Instant deadline) { deadline_ = std::min(deadline_, deadline); }
    void add(Duration limit) { add(now() + limit); }

    template <class Source>
        requires requires(const Source& source) { Flag(source.ready()); }
    void add(const Source& source) {
        flags_.push_back(source.ready());
    }

    template <class Source>
    void add(const std::optional<Source>& source) {
        if (source) {
            add(*source);
        }
    }

    static Task<> wait(WaitSet set);
    void block() const;

private:
    std::vector<Flag> flags_;
    Instant deadline_ = never;
};

/// The one way to race: waits until any source is ready. A source is a `StopToken`, `Queue`, `OneShot`, `Notify`,
/// `Flag`, `TaskGroup`, an `Instant` or `Duration`, or an optional of one. The wait consumes nothing, so nothing is
/// lost to the loser; afterwards ask the sources, in the order of their priority.
///
///     co_await wait_any(stop, requests, deadline);
///     if (stop.requested()) { ... } else if (auto request = requests.try_pop()) { ... } else { ... }
///
/// It always lets the strand's other tasks run, also when a source is ready at once.
template <class... Sources>
Task<> wait_any(const Sources&... sources) {
    WaitSet set;
    (set.add(sources), ...);
    return WaitSet::wait(std::move(set));
}

/// The same for a thread of its own, which it blocks.
template <class... Sources>
void block_until_any(const Sources&... sources) {
    WaitSet set;
    (set.add(sources), ...);
    set.block();
}

/// False when the stop was requested.
Task<bool> sleep_until(Instant deadline, StopToken stop);
Task<bool> sleep_for(Duration duration, StopToken stop);

} // namespace tarnvel
