#pragma once

#include "base/async/queue.h"
#include "base/async/task_group.h"
#include "daemon/db/db.h"

namespace tarnvel::daemon {

/// The tasks that keep the tables up with the bus, on a strand of their own.
///
/// The activity-log writer, the calls reducer and the transcript writer share one lossless subscription and take
/// each event in turn. So rows appear in the order of the bus: once a call has its row, its earlier events and
/// transcript lines are stored too.
class Db::Followers {
public:
    Followers(const Executor& sibling, const Db& db, const EventBus& bus);

    Task<> flush() const;
    /// What was published before is still stored.
    Task<> stop_and_join() const { return tasks_.stop_and_join(); }

private:
    /// Each flag is set once the events published before it was pushed are stored.
    Queue<Flag> flushes_;
    Flag writers_ended_;
    TaskGroup tasks_;
};

} // namespace tarnvel::daemon
