#pragma once

#include "base/async/queue.h"
#include "base/async/task_group.h"
#include "daemon/db/db.h"

namespace tarnvel::daemon {

/// The tasks that keep the tables up with the bus, on a strand of their own.
///
/// The activity-log writer, the calls reducer and the transcript writer share one lossless subscription and take
/// each event in turn. So rows appear in the order of the bus: once a call has its row, its earlier events and
/// transcript lines are stored too. A row that the database refuses for a reason that passes, such as a full disk,
/// is kept and tried again until it is stored; the rows after it wait behind it. A flush waits for rows to be
/// stored or kept, so nobody waits for the disk.
class Db::Followers {
public:
    Followers(const Executor& sibling, const Db& db, const EventBus& bus);

    Task<> flush() const;
    /// After the call's row, which may be kept for later too.
    Task<Result<>> insert_recording(const Db& db, RecordingArtifact recording) const;
    /// What was published before is still stored.
    Task<> stop_and_join() const { return tasks_.stop_and_join(); }

private:
    /// Each flag is set once the events published before it was pushed are stored.
    Queue<Flag> flushes_;
    /// Recordings that the database refused for now, for the writers to keep.
    Queue<RecordingArtifact> refused_recordings_;
    /// Set while the writers keep rows that the database refused.
    Flag keeping_;
    Flag writers_ended_;
    TaskGroup tasks_;
};

} // namespace tarnvel::daemon
