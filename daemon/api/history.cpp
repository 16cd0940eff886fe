/*
 * Reads, claims and clears the record of calls, and lists the calls in progress. Most handlers get
 * the owner from owner_scope and let it restrict what they return; finished calls come from the
 * database and live ones from state.live_calls. Claiming and clearing change rows, and publish
 * changes on the bus only when something was in fact changed.
 */
#include "daemon/api/history.h"

#include "daemon/api/owner_scope.h"
#include "daemon/api/recordings.h"

namespace tarnvel::daemon {

Task<Reply> list_calls_handler(ApiState state, Query<CallHistoryQuery> query) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto page, or_500(co_await state.db.list_calls(query, owner), "list_calls failed"));
    co_return json(page);
}

Task<Reply> get_call_handler(ApiState state, CallId id) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto call, or_500(co_await state.db.get_call(id, owner), "get_call failed", {{"id", id}}));
    // A call outside the owner's scope is looked up with that owner too, so it is meant to end
    // here like an unknown id.
    if (!call) {
        co_return refuse(Status::not_found, "no such call");
    }
    co_return json(*call);
}

std::vector<LiveCall> live_calls_view(std::vector<LiveCall> calls, const Owner& owner, const AccountFilter& filter) {
    // Both tests must pass for a call to stay: the same owner, and the filter's account if one is
    // given. Two empty owners compare equal, so while signed out the unclaimed calls remain.
    std::erase_if(calls, [&](const LiveCall& call) {
        return call.owner_account_id != owner || (filter.account_id && call.account_id != filter.account_id);
    });
    // Sorts in descending order by start time and then by id, so calls that started at the same
    // moment keep a fixed order between requests.
    std::ranges::sort(calls, std::greater{}, [](const LiveCall& call) { return std::pair(call.started_at, call.id); });
    return calls;
}

Task<Reply> live_calls_handler(ApiState state, Query<AccountFilter> filter) {
    const Owner owner = co_await owner_scope(state);
    co_return json(live_calls_view(state.live_calls.list(), owner, filter));
}

Task<Reply> transcript_handler(ApiState state, CallId id) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto segments,
                  or_500(co_await state.db.list_transcripts(id, owner), "list_transcripts failed", {{"id", id}}));
    co_return json(segments);
}

Task<Reply> unclaimed_calls_count_handler(ApiState state) {
    CO_TRY_ASSIGN(const int64_t count,
                  or_500(co_await state.db.count_unclaimed_calls(), "count_unclaimed_calls failed"));
    co_return json(Json::object({{"count", count}}));
}

Task<Reply> claim_calls_handler(ApiState state) {
    // Read without waiting for the stored sign-in, so a claim made before it is restored is
    // refused with a conflict. An owner is required here because it is what the calls are assigned
    // to.
    const Owner owner = state.platform.platform_account_id();
    if (!owner) {
        co_return refuse(Status::conflict, "sign in to the Tarnvel platform before claiming calls");
    }
    CO_TRY_ASSIGN(const uint64_t claimed,
                  or_500(co_await state.db.claim_unclaimed_calls(*owner), "claim_unclaimed_calls failed"));
    // Claiming again when nothing is left returns 0 and wakes nobody.
    if (claimed > 0) {
        state.db.calls_wake().notify();
        state.db.recordings_wake().notify();
        state.db.transcripts_wake().notify();
        state.bus.publish_change(DataEntity::Calls);
        state.bus.publish_change(DataEntity::Recordings);
    }
    co_return json(Json::object({{"claimed", claimed}}));
}

Task<Reply> clear_call_history_handler(ApiState state) {
    std::vector<CallId> in_progress;
    // The ids of the calls in progress are collected first and handed to the database, so that it
    // can tell them from finished ones.
    std::ranges::transform(state.live_calls.list(), std::back_inserter(in_progress), &LiveCall::id);
    const auto cleared = co_await state.db.clear_call_history(std::move(in_progress));
    if (!cleared) {
        api_logger.warn("clear_call_history failed", {{"err", cleared.error().chain()}});
        co_return refuse(Status::internal_server_error, cleared.error().chain());
    }
    // The paths are known only from the result of the database step, so the files go second. A
    // file that cannot be removed does not fail the request; it is counted in
    // recording_files_failed.
    const RemovedFiles files =
        co_await remove_recording_files(cleared->recording_paths, "clear-call-history: rm recording failed");
    // Calls and recordings are announced separately, as either count may be zero while the other
    // is not.
    if (cleared->calls > 0) {
        state.bus.publish_change(DataEntity::Calls);
    }
    if (cleared->artifacts > 0) {
        state.bus.publish_change(DataEntity::Recordings);
    }
    api_logger.info("clear-call-history", {{"calls", cleared->calls},
                                           {"artifacts", cleared->artifacts},
                                           {"transcripts", cleared->transcripts},
                                           {"recording_files_deleted", files.deleted},
                                           {"recording_files_failed", files.failed}});
    co_return json(Json::object({{"calls", cleared->calls},
                                 {"artifacts", cleared->artifacts},
                                 {"transcripts", cleared->transcripts},
                                 {"recording_files_deleted", files.deleted},
                                 {"recording_files_failed", files.failed}}));
}

} // namespace tarnvel::daemon
