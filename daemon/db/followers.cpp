/*
 * Turns bus events into stored rows on a strand of its own. One task, `run_writers`, takes the
 * waiting events in rounds, folds call events through `CallsReducer`, and writes log entries, call
 * rows and transcript lines in bus order; rows refused for a passing reason wait in `KeptRows`.
 * Flushes and refused recordings reach that task through queues, and it answers through the flags
 * `keeping` and `ended`. A second task trims the log at a fixed interval.
 */
#include "daemon/db/followers.h"

#include "base/async/runtime.h"
#include "base/scope_exit.h"
#include "daemon/db/calls_reducer.h"
#include "daemon/db/log_entry.h"
#include "daemon/db/state.h"

#include <deque>

namespace tarnvel::daemon {
namespace {

constexpr Duration sweep_period = 300s;
// Doubling up to the limit gives pauses of 1, 2, 4, 8 and then 10 seconds.
constexpr Duration first_pause = 1s;
constexpr Duration longest_pause = 10s;
/// About a day of a busy line's events, and a few megabytes.
constexpr size_t most_kept = 20'000;

// The filter of the bus subscription. It has to let through whatever `store_backlog` handles,
// since an event refused here never reaches the writers.
bool is_stored(const BusEvent& event) {
    return is_logged(event) || CallsReducer::wants(event) || is_one_of<event::TranscriptFinal>(event);
}

/// What the writers store: an event of the log, a call's row, a transcript line or a recording.
using StoredRow = std::variant<std::shared_ptr<const BusEvent>, CallRecord, event::TranscriptFinal, RecordingArtifact>;

// The operations take their arguments by value, so `row` stays whole for another try. Recordings
// go through `write_recording_row` because `insert_recording` flushes, which would have the
// writers wait for themselves.
Task<Result<>> write(const Db& db, const StoredRow& row) {
    return std::visit(Overloaded{
                          [&](const std::shared_ptr<const BusEvent>& event) { return db.insert_event(*event); },
                          [&](const CallRecord& call) { return db.write_call_row(call); },
                          [&](const event::TranscriptFinal& line) {
                              return db.insert_transcript_final(line.call_id, line.channel,
                                                                static_cast<int64_t>(line.ts_ms),
                                                                static_cast<int64_t>(line.end_ms), line.text);
                          },
                          [&](const RecordingArtifact& recording) { return db.write_recording_row(recording); },
                      },
                      row);
}

void warn_of_failure(const StoredRow& row, const Error& error) {
    std::visit(Overloaded{
                   [&](const std::shared_ptr<const BusEvent>&) {
                       db_logger.warn("failed to persist event", {{"err", error}});
                   },
                   [&](const CallRecord& call) {
                       db_logger.warn("failed to write call row", {{"call_id", call.id}, {"err", error}});
                   },
                   [&](const event::TranscriptFinal& line) {
                       db_logger.warn("failed to persist transcript final",
                                      {{"err", error}, {"call_id", line.call_id}});
                   },
                   [&](const RecordingArtifact& recording) {
                       db_logger.warn("failed to persist recording artifact row",
                                      {{"call_id", recording.call_id}, {"err", error}, {"path", recording.file_path}});
                   },
               },
               row);
}

/// Rows that the database refused for a reason that passes (a full disk, a lock held too long), tried again after a
/// pause that doubles. While any is kept the rows after it wait behind it, in the order of the bus: a call's row
/// still comes before its recording, and its transcript lines find it.
class KeptRows {
public:
    bool empty() const { return rows_.empty(); }
    // Without a kept row there is no deadline, and the writers sleep until something arrives.
    std::optional<Instant> next_try() const { return rows_.empty() ? std::nullopt : std::optional(next_try_); }

    Task<> store(const Db& db, StoredRow row) {
        // A row is not even tried while others wait: a recording written now could overtake its
        // call's row in the queue.
        if (!rows_.empty()) {
            // The row that someone will look for is named, once.
            if (std::holds_alternative<CallRecord>(row)) {
                warn_of_failure(row, Error(fmt::format("waiting behind {} rows that the database refused", size())));
            }
            keep(std::move(row));
            co_return;
        }
        if (const auto written = co_await write(db, row); !written) {
            warn_of_failure(row, written.error());
            // A refusal that would only repeat itself is logged and the row dropped, so it cannot
            // hold up the rows behind it.
            if (sql::may_succeed_later(written.error())) {
                keep(std::move(row));
            }
        }
    }

    void keep(StoredRow row) {
        // Dropping the newest keeps the order of the rows already waiting. The warning comes once,
        // until a retry has emptied the queue.
        if (rows_.size() >= most_kept) {
            if (!overflowed_) {
                db_logger.warn("too many rows waiting for the database: dropping the newest", {{"kept", rows_.size()}});
            }
            overflowed_ = true;
            return;
        }
        // Only the first row sets the time; later ones do not push the retry back.
        if (rows_.empty()) {
            next_try_ = now() + pause_;
        }
        rows_.push_back(std::move(row));
    }

    /// Stops at the first row that is refused again, for a longer pause.
    Task<> retry(const Db& db, const EventBus& bus) {
        bool calls = false;
        bool recordings = false;
        uint64_t stored = 0;
        while (!rows_.empty()) {
            // The reference stays valid across the wait, as the row leaves the deque only at
            // `pop_front`. A refused row is thus still at the front for the next try.
            const StoredRow& row = rows_.front();
            if (const auto written = co_await write(db, row); !written) {
                if (sql::may_succeed_later(written.error())) {
                    pause_ = std::min(2 * pause_, longest_pause);
                    next_try_ = now() + pause_;
                    co_return;
                }
                warn_of_failure(row, written.error());
            } else {
                ++stored;
                // Calls, transcript lines and recordings all count as a change of the calls; a
                // recording sets both marks.
                calls = calls || !std::holds_alternative<std::shared_ptr<const BusEvent>>(row);
                recordings = recordings || std::holds_alternative<RecordingArtifact>(row);
            }
            rows_.pop_front();
        }
        db_logger.info("stored the rows that the database had refused", {{"rows", stored}});
        // Reached only with an empty queue, so the next refusal starts again at the shortest
        // pause.
        pause_ = first_pause;
        overflowed_ = false;
        if (calls) {
            bus.publish_change(DataEntity::Calls);
        }
        if (recordings) {
            bus.publish_change(DataEntity::Recordings);
        }
    }

    size_t size() const { return rows_.size(); }

private:
    std::deque<StoredRow> rows_;
    Duration pause_ = first_pause;
    Instant next_try_;
    bool overflowed_ = false;
};

/// Stores the events that are waiting now, and none that arrive meanwhile: a flush never waits for those.
Task<> store_backlog(const Db& db, EventSubscription& events, CallsReducer& calls, KeptRows& kept) {
    std::vector<std::shared_ptr<const BusEvent>> backlog;
    while (auto delivery = events.try_receive()) {
        backlog.push_back(std::move(delivery->event));
    }
    for (const auto& event : backlog) {
        if (is_logged(*event)) {
            co_await kept.store(db, event);
        }
        // One event may give several rows: its log entry, then the row of the call it ends. The
        // reducer outlives the round because a call's start and end may come in different rounds.
        if (auto call = calls.apply(*event)) {
            co_await kept.store(db, std::move(*call));
        }
        if (const auto* line = std::get_if<event::TranscriptFinal>(event.get())) {
            co_await kept.store(db, *line);
        }
    }
}

// What the writer task owns. The queues and flags are handles whose other ends `Followers` holds.
struct Writers {
    Db db;
    EventBus bus;
    EventSubscription events;
    Queue<Flag> flushes;
    Queue<RecordingArtifact> refused_recordings;
    Flag keeping;
    Flag ended;
};

Task<> run_writers(Writers writers, StopToken stop) {
    // Runs however the coroutine ends, so a flush that was never taken from the queue does not
    // wait forever.
    const ScopeExit release_flushes([&] { writers.ended.set(); });
    auto& [db, bus, events, flushes, refused_recordings, keeping, ended] = writers;
    CallsReducer calls;
    KeptRows kept;
    for (bool last_round = false; !last_round;) {
        co_await wait_any(events, flushes, refused_recordings, stop, kept.next_try());
        // Decided before the queues are read: after a stop, one full round still stores what is
        // waiting.
        last_round = stop.requested() || events.drained();
        std::vector<Flag> waiting;
        // Flushes are taken before the events, so the backlog read next holds what was published
        // before each of them. A flush that arrives later is left for the next round.
        while (auto flush = flushes.try_pop()) {
            waiting.push_back(*flush);
        }
        // Taken before the events, which hold the end of their call.
        std::vector<RecordingArtifact> recordings;
        while (auto recording = refused_recordings.try_pop()) {
            recordings.push_back(std::move(*recording));
        }
        co_await store_backlog(db, events, calls, kept);
        // These were refused once already, so they are queued without another try, behind the rows
        // their call's end has just given.
        std::ranges::for_each(recordings, [&](RecordingArtifact& recording) { kept.keep(std::move(recording)); });
        // The last round ignores the pause, as no later try will come.
        if (!kept.empty() && (last_round || now() >= kept.next_try())) {
            co_await kept.retry(db, bus);
        }
        // Has to be settled before the flushes are released: `store_recording` reads `keeping` as
        // soon as its flush ends.
        if (kept.empty()) {
            keeping.clear();
        } else {
            keeping.set();
        }
        std::ranges::for_each(waiting, &Flag::set);
    }
    if (!kept.empty()) {
        db_logger.warn("rows lost at shutdown: the database refused them", {{"rows", kept.size()}});
    }
    if (events.drained()) {
        db_logger.debug("event bus closed — db subscriber exiting");
        db_logger.debug("event bus closed — calls reducer exiting");
        db_logger.debug("event bus closed — transcript writer exiting");
    }
}

// Sweeps once at the start, then every 300 seconds. A failed sweep is only logged, and the next
// one tries again.
Task<> retention_sweeper(Db db, StopToken stop) {
    Instant tick = now();
    do {
        if (const auto deleted = co_await db.sweep_events(); !deleted) {
            db_logger.warn("event retention sweep failed", {{"err", deleted.error()}});
        } else if (*deleted > 0) {
            db_logger.debug("event retention sweep dropped rows", {{"deleted", *deleted}});
        }
        // Counted from the previous tick, not from now: a sweep that takes 5 seconds still leaves
        // the next at 300, not 305.
        tick += sweep_period;
    } while (co_await sleep_until(tick, stop));
}

Task<> await_flush(Queue<Flag> flushes, Flag writers_ended) {
    // Once the writers have ended nobody takes from the queue. They may also end after the push,
    // hence the wait for either flag.
    if (!writers_ended.is_set()) {
        const Flag stored;
        flushes.try_push(stored);
        co_await wait_any(stored, writers_ended);
    }
}

/// A recording refused for a reason that passes is kept by the writers. So is one whose call's row is kept.
Task<Result<>> store_recording(Db db, Task<> flush, Queue<RecordingArtifact> refused, Flag keeping, Flag ended,
                               RecordingArtifact recording) {
    // The flush lets the writers store the call's row first, if its end was published before.
    co_await std::move(flush);
    // The missing row may be the call's own, so the recording queues behind it. The caller gets an
    // error although the row is kept, because it is not stored yet. After the writers' end the
    // queue has no reader, and the row is tried directly.
    if (keeping.is_set() && !ended.is_set()) {
        refused.try_push(std::move(recording));
        co_return fail("waiting behind the rows that the database refused");
    }
    auto written = co_await db.write_recording_row(recording);
    if (!written && sql::may_succeed_later(written.error()) && !ended.is_set()) {
        refused.try_push(std::move(recording));
    }
    co_return written;
}

} // namespace

Db::Followers::Followers(const Executor& sibling, const Db& db, const EventBus& bus) : tasks_(make_strand(sibling)) {
    // The subscription is made here, not when the task first runs, so no event published after the
    // constructor is missed.
    tasks_.spawn("db writers", run_writers(
                                   {
                                       .db = db,
                                       .bus = bus,
                                       .events = bus.subscribe_lossless(is_stored),
                                       .flushes = flushes_,
                                       .refused_recordings = refused_recordings_,
                                       .keeping = keeping_,
                                       .ended = writers_ended_,
                                   },
                                   tasks_.stop_token()));
    tasks_.spawn("retention sweeper", retention_sweeper(db, tasks_.stop_token()));
}

Task<> Db::Followers::flush() const {
    return await_flush(flushes_, writers_ended_);
}

Task<Result<>> Db::Followers::insert_recording(const Db& db, RecordingArtifact recording) const {
    // The coroutine gets copies of the handles and of `db`, so it does not depend on this object
    // while it waits.
    return store_recording(db, flush(), refused_recordings_, keeping_, writers_ended_, std::move(recording));
}

} // namespace tarnvel::daemon
