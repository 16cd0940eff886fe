/*
 * Stores final transcript lines and reads them back, by call or as those not yet synced. Both
 * reads share one SELECT that admits a line only through the owner of its call, and both refuse a
 * row whose channel is unknown.
 */
#include "daemon/db/transcripts.h"

#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

// Counts from zero in the described order of TranscriptSegment: id, call_id, channel. Moving a
// field there means changing this.
constexpr int channel_column = 2;

/// A line belongs to the owner of its call.
std::string select_owners_lines(std::string_view rest) {
    // `IS ?` lets a null owner match calls without one, where `=` would match nothing. The owner
    // is the first parameter, so callers bind it before those in `rest`.
    return fmt::format("SELECT {} FROM transcripts "
                       "WHERE EXISTS (SELECT 1 FROM calls c WHERE c.id = call_id AND c.owner_account_id IS ?) {}",
                       sql::column_names<TranscriptSegment>(), rest);
}

// Guessing would put the words into the other party's mouth.
void reject_unknown_channel(sql::Row& row, std::string_view where) {
    if (const auto channel = row.at<std::string>(channel_column); !from_text<TranscriptChannel>(channel)) {
        row.reject(Error(fmt::format("unknown transcripts.channel value {}{}", channel, where)));
    }
}

// Reads the segment first, because the error names its id.
TranscriptSegment map_segment_row(sql::Row& row) {
    auto segment = row.next<TranscriptSegment>();
    reject_unknown_channel(row, fmt::format(" for row {}", segment.id));
    return segment;
}

TranscriptSegment map_unsynced_row(sql::Row& row) {
    reject_unknown_channel(row, "");
    return row.next<TranscriptSegment>();
}

} // namespace

Task<Result<>> Db::insert_transcript_final(CallId call_id, TranscriptChannel channel, int64_t ts_ms, int64_t end_ms,
                                           std::string text) const {
    auto write = state_->run_statement(
        "insert_transcript_final",
        "INSERT INTO transcripts (call_id, channel, ts_ms, end_ms, text, created_at_us) VALUES (?, ?, ?, ?, ?, ?)",
        {call_id, channel, ts_ms, end_ms, text, utc_now()});
    return then_wake(std::move(write), transcripts_wake());
}

Task<Result<std::vector<TranscriptSegment>>> Db::list_transcripts(CallId call_id, Owner owner) const {
    // Lines of both channels are interleaved by start time, and those that start together go by
    // id.
    return after(flush(), state_->all("list_transcripts", select_owners_lines("AND call_id = ? ORDER BY ts_ms, id"),
                                      {owner, call_id}, map_segment_row));
}

Task<Result<std::vector<TranscriptSegment>>> Db::list_unsynced_transcripts(std::string owner, uint32_t limit) const {
    return state_->readable("list_unsynced_transcripts", "transcripts",
                            select_owners_lines("AND synced_at IS NULL ORDER BY id"), {owner}, map_unsynced_row, limit);
}

Task<Result<>> Db::mark_transcripts_synced(std::vector<int64_t> ids) const {
    return state_->mark_synced("mark_transcripts_synced", "transcripts", ids);
}

} // namespace tarnvel::daemon
