/*
 * Keeps finished calls and serves them as history, as a queue for upload, and for claiming by an
 * owner. Rows are read by position, so the column lists and the functions that read them have to
 * change together. History joins each call to its recording, while the upload list reads the call
 * alone. Writing a call makes it unsynced again. The history reads, the claim and the clearing
 * come after flush().
 */
#include "daemon/db/calls.h"

#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

constexpr uint32_t default_page_size = 50;
constexpr uint32_t max_page_size = 200;

// read_call takes these columns in exactly this order. Additions for one query go after them, as
// in select_history.
constexpr std::string_view call_columns =
    "c.id, c.account_id, c.direction, c.party, c.ring_at, c.answer_at, c.end_at, c.duration_ms, c.disposition, "
    "c.end_reason, c.error, c.flow_id, c.flow_name, c.flow_outcome, c.synced_at, c.owner_account_id, "
    "c.transfer_target, c.codec";

// The caller chooses the disposition for a row that yields none: history shows such a call as
// answered, the upload list as failed. A missing end reason becomes Failed in both.
CallRecord read_call(sql::Row& row, CallDisposition unknown_disposition) {
    CallRecord call;
    row.read(call.id, call.account_id, call.direction, call.party, call.ring_at, call.answer_at, call.end_at,
             call.duration_ms);
    call.disposition = row.next<std::optional<CallDisposition>>().value_or(unknown_disposition);
    call.end_reason = row.next<std::optional<CallEndReason>>().value_or(CallEndReason::Failed);
    row.read(call.error, call.flow_id, call.flow_name, call.flow_outcome, call.synced_at, call.owner_account_id,
             call.transfer_target, call.codec);
    return call;
}

CallRecord map_unsynced_row(sql::Row& row) {
    return read_call(row, CallDisposition::Failed);
}

// The LEFT JOIN keeps calls without a recording, and relies on a call having at most one, since a
// second would repeat the call. The CASE has no ELSE, so any other visibility reads as NULL. The
// text ends inside the WHERE clause, ready for more conditions that start with AND.
sql::Query select_history(const Owner& owner) {
    return {
        fmt::format("SELECT {}, CASE WHEN a.share_visibility IN ('public', 'restricted') THEN a.share_visibility END, "
                    "a.size_bytes IS NOT NULL, a.size_bytes, IFNULL(a.duration_ms, 0), IFNULL(a.sample_rate, 0), "
                    "IFNULL(a.channels, 0), a.created_at_rfc3339 "
                    "FROM calls c LEFT JOIN artifacts a ON a.call_id = c.id AND a.kind = 'recording' "
                    "WHERE c.owner_account_id IS ?",
                    call_columns),
        {owner}};
}

/// The stored integers are cut to the summary's widths, as they stand.
CallRecording read_recording(sql::Row& row) {
    CallRecording recording;
    recording.size_bytes = static_cast<uint64_t>(row.next<int64_t>());
    recording.duration_ms = static_cast<uint64_t>(row.next<int64_t>());
    recording.sample_rate = static_cast<uint32_t>(row.next<int64_t>());
    // A stored 65,538 would become 2 here.
    recording.channels = static_cast<uint16_t>(row.next<int64_t>());
    recording.created_at = row.next<std::string>();
    return recording;
}

CallRecord map_call_row(sql::Row& row) {
    CallRecord call = read_call(row, CallDisposition::Answered);
    row.read(call.share_visibility);
    // This column says whether a size is stored, and has to be read before the recording's own
    // columns. When it is false, those are left unread and the call has no recording.
    if (row.next<bool>()) {
        call.recording = read_recording(row);
    }
    return call;
}

Result<CallHistoryPage> query_calls(sql::Connection& db, const CallHistoryQuery& filter, const Owner& owner) {
    const uint32_t limit = std::min(filter.limit.value_or(default_page_size), max_page_size);
    sql::Query query = select_history(owner);
    query.add_if("AND c.account_id = ?", filter.account_id);
    // Filters and sorts on the integer time, because RFC 3339 texts with different offsets do not
    // sort by time.
    TRY(query.add_time_if("AND c.end_at_us < ?", filter.before, "before"));
    query.text += " ORDER BY c.end_at_us DESC";

    CallHistoryPage page;
    TRY_ASSIGN(page.items, db.readable("calls", query.text, query.values, map_call_row, limit));
    // A full page offers its oldest end as the next `before`. With a limit of 50, 50 rows set it
    // even if no more follow, and 49 do not. The check for zero matters because an empty page
    // would also equal its limit, and back() needs an element.
    if (limit > 0 && page.items.size() == limit) {
        page.next_before = page.items.back().end_at;
    }
    return page;
}

// REPLACE would delete the old row, and the call's recording with it.
Result<> upsert_call_row(sql::Connection& db, const CallRecord& call) {
    // Both times are parsed before the write, so a malformed one fails under its field's name and
    // leaves the table untouched.
    TRY_ASSIGN(const int64_t ring_at_us, with_context(sql::microseconds_of(call.ring_at), "ring_at"));
    TRY_ASSIGN(const int64_t end_at_us, with_context(sql::microseconds_of(call.end_at), "end_at"));
    // Clears synced_at whatever the record holds, so that a rewritten call is uploaded again.
    return db.upsert("calls", {{"id", call.id},
                               {"account_id", call.account_id},
                               {"direction", call.direction},
                               {"party", call.party},
                               {"ring_at", call.ring_at},
                               {"ring_at_us", ring_at_us},
                               {"answer_at", call.answer_at},
                               {"end_at", call.end_at},
                               {"end_at_us", end_at_us},
                               {"duration_ms", call.duration_ms},
                               {"disposition", call.disposition},
                               {"end_reason", call.end_reason},
                               {"error", call.error},
                               {"owner_account_id", call.owner_account_id},
                               {"transfer_target", call.transfer_target},
                               {"codec", call.codec},
                               {"flow_id", call.flow_id},
                               {"flow_name", call.flow_name},
                               {"flow_outcome", call.flow_outcome},
                               {"synced_at", std::nullopt}});
}

// The order of the deletions matters. Transcripts are kept only for calls in progress that have no
// row yet: with A and B in progress and a row for B, only A's stays. Were the calls deleted first,
// B would seem to have no row and its transcript would stay as well.
Result<ClearedCallHistory> delete_history(sql::Connection& db, const std::vector<CallId>& in_progress) {
    ClearedCallHistory cleared;
    // Collected before anything is deleted, since the caller still needs the paths to remove the
    // files.
    TRY_ASSIGN(cleared.recording_paths, recording_paths(db));
    // A call that has got its row in the meantime is history, transcript and all.
    TRY_ASSIGN(cleared.transcripts,
               db.execute("DELETE FROM transcripts WHERE call_id NOT IN "
                          "(SELECT value FROM json_each(?) WHERE value NOT IN (SELECT id FROM calls))",
                          {in_progress}));
    // Deleting a call takes its recording along, so the artifacts go first to be counted in full.
    TRY_ASSIGN(cleared.artifacts, db.execute("DELETE FROM artifacts"));
    TRY_ASSIGN(cleared.calls, db.execute("DELETE FROM calls"));
    return cleared;
}

} // namespace

// The wake follows the write, so that whoever waits on it can find the new row.
Task<Result<>> Db::write_call_row(CallRecord call) const {
    return then_wake(state_->run("write_call_row",
                                 [call = std::move(call)](sql::Connection& db) { return upsert_call_row(db, call); }),
                     calls_wake());
}

Task<Result<CallHistoryPage>> Db::list_calls(CallHistoryQuery query, Owner owner) const {
    return after(flush(),
                 state_->run("list_calls", [=](sql::Connection& db) { return query_calls(db, query, owner); }));
}

// A call of another owner gives an empty result, just like an unknown id.
Task<Result<std::optional<CallRecord>>> Db::get_call(CallId id, Owner owner) const {
    sql::Query query = select_history(owner);
    query.add("AND c.id = ?", id);
    return after(flush(), state_->first("get_call", query.text, query.values, map_call_row));
}

// Calls without an owner are not listed until they are claimed, as NULL never equals the given
// owner. The call that ended first comes first.
Task<Result<std::vector<CallRecord>>> Db::list_unsynced_calls(std::string owner, uint32_t limit) const {
    return state_->readable("list_unsynced_calls", "calls",
                            fmt::format("SELECT {} FROM calls c WHERE synced_at IS NULL AND owner_account_id = ? "
                                        "ORDER BY end_at_us",
                                        call_columns),
                            {owner}, map_unsynced_row, limit);
}

Task<Result<>> Db::mark_calls_synced(std::vector<CallId> ids) const {
    return state_->mark_synced("mark_calls_synced", "calls", ids);
}

Task<Result<int64_t>> Db::count_unclaimed_calls() const {
    return after(flush(), state_->one<int64_t>("count_unclaimed_calls",
                                               "SELECT COUNT(*) FROM calls WHERE owner_account_id IS NULL"));
}

// Leaves synced_at alone, so claimed calls that were never synced now show up in
// list_unsynced_calls.
Task<Result<uint64_t>> Db::claim_unclaimed_calls(std::string owner) const {
    return after(flush(),
                 state_->execute("claim_unclaimed_calls",
                                 "UPDATE calls SET owner_account_id = ? WHERE owner_account_id IS NULL", {owner}));
}

Task<Result<ClearedCallHistory>> Db::clear_call_history(std::vector<CallId> in_progress) const {
    return after(flush(), state_->run("clear_call_history", [=](sql::Connection& db) {
        // One transaction covers the path list and all three deletions, so the counts and paths
        // describe the same state.
        return db.transaction([&] { return delete_history(db, in_progress); });
    }));
}

} // namespace tarnvel::daemon
