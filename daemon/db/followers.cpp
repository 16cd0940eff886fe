#include "daemon/db/followers.h"

#include "base/async/runtime.h"
#include "base/scope_exit.h"
#include "daemon/db/calls_reducer.h"
#include "daemon/db/log_entry.h"
#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration sweep_period = 300s;

bool is_stored(const BusEvent& event) {
    return is_logged(event) || CallsReducer::wants(event) || is_one_of<event::TranscriptFinal>(event);
}

Task<> write_event(const Db& db, const BusEvent& event) {
    if (const auto written = co_await db.insert_event(event); !written) {
        db_logger.warn("failed to persist event", {{"err", written.error()}});
    }
}

Task<> write_call(const Db& db, CallRecord call) {
    if (const auto written = co_await db.write_call_row(call); !written) {
        db_logger.warn("failed to write call row", {{"call_id", call.id}, {"err", written.error()}});
    }
}

Task<> write_transcript(const Db& db, const event::TranscriptFinal& line) {
    const auto written = co_await db.insert_transcript_final(
        line.call_id, line.channel, static_cast<int64_t>(line.ts_ms), static_cast<int64_t>(line.end_ms), line.text);
    if (!written) {
        db_logger.warn("failed to persist transcript final", {{"err", written.error()}, {"call_id", line.call_id}});
    }
}

/// Stores the events that are waiting now, and none that arrive meanwhile: a flush never waits for those.
Task<> store_backlog(const Db& db, EventSubscription& events, CallsReducer& calls) {
    std::vector<std::shared_ptr<const BusEvent>> backlog;
    while (auto delivery = events.try_receive()) {
        backlog.push_back(std::move(delivery->event));
    }
    for (const auto& event : backlog) {
        if (is_logged(*event)) {
            co_await write_event(db, *event);
        }
        if (auto call = calls.apply(*event)) {
            co_await write_call(db, std::move(*call));
        }
        if (const auto* line = std::get_if<event::TranscriptFinal>(event.get())) {
            co_await write_transcript(db, *line);
        }
    }
}

Task<> run_writers(Db db, EventSubscription events, Queue<Flag> flushes, Flag ended, StopToken stop) {
    const ScopeExit release_flushes([&] { ended.set(); });
    CallsReducer calls;
    for (bool last_round = false; !last_round;) {
        co_await wait_any(events, flushes, stop);
        last_round = stop.requested() || events.drained();
        std::vector<Flag> waiting;
        while (auto flush = flushes.try_pop()) {
            waiting.push_back(*flush);
        }
        co_await store_backlog(db, events, calls);
        std::ranges::for_each(waiting, &Flag::set);
    }
    if (events.drained()) {
        db_logger.debug("event bus closed — db subscriber exiting");
        db_logger.debug("event bus closed — calls reducer exiting");
        db_logger.debug("event bus closed — transcript writer exiting");
    }
}

Task<> retention_sweeper(Db db, StopToken stop) {
    Instant tick = now();
    do {
        if (const auto deleted = co_await db.sweep_events(); !deleted) {
            db_logger.warn("event retention sweep failed", {{"err", deleted.error()}});
        } else if (*deleted > 0) {
            db_logger.debug("event retention sweep dropped rows", {{"deleted", *deleted}});
        }
        tick += sweep_period;
    } while (co_await sleep_until(tick, stop));
}

Task<> await_flush(Queue<Flag> flushes, Flag writers_ended) {
    if (!writers_ended.is_set()) {
        const Flag stored;
        flushes.try_push(stored);
        co_await wait_any(stored, writers_ended);
    }
}

} // namespace

Db::Followers::Followers(const Executor& sibling, const Db& db, const EventBus& bus) : tasks_(make_strand(sibling)) {
    tasks_.spawn("db writers",
                 run_writers(db, bus.subscribe_lossless(is_stored), flushes_, writers_ended_, tasks_.stop_token()));
    tasks_.spawn("retention sweeper", retention_sweeper(db, tasks_.stop_token()));
}

Task<> Db::Followers::flush() const {
    return await_flush(flushes_, writers_ended_);
}

} // namespace tarnvel::daemon
