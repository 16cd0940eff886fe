/*
 * Stores, lists and deletes the rows that describe call recordings, and mirrors their share
 * settings in the same rows. A new recording goes through the followers, which keep it behind the
 * row of its call; the other Db methods hand their SQL to state_ directly. An owner is matched
 * through the calls table, since that is where the owner is stored. Deleting removes rows and
 * returns their file paths; the files themselves are left to the caller.
 */
#include "daemon/db/recordings.h"

#include "daemon/db/followers.h"
#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

/// A recording belongs to the owner of its call.
constexpr std::string_view owners_recordings =
    "FROM artifacts WHERE kind = 'recording' "
    "AND EXISTS (SELECT 1 FROM calls c WHERE c.id = call_id AND c.owner_account_id IS ?)";

// The call is ?1 and the eleven share columns take ?2 to ?12, so a change to the column order has
// to be made in set_recording_share and ShareOptions too.
constexpr std::string_view update_share =
    "UPDATE artifacts SET (share_visibility, share_token, share_url, shared_at, share_invited_emails, "
    "share_party_masking, share_show_transcript, share_show_audio, share_allow_download, share_default_mute_local, "
    "share_default_mute_remote) = (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "WHERE call_id = ?1 AND kind = 'recording'";

/// The job that deletes those of the owner's recordings that meet the condition.
auto forgetting(std::string_view condition, sql::Values values) {
    return [rows = fmt::format("{} {}", owners_recordings, condition),
            values = std::move(values)](sql::Connection& db) -> Result<std::vector<fs::path>> {
        // The paths are read first, as the rows that hold them are gone after the DELETE. Both
        // statements need the same values, so these are not moved into the first.
        TRY_ASSIGN(auto paths, db.all<fs::path>("SELECT file_path " + rows, values));
        TRY(db.run("DELETE " + rows, values));
        return paths;
    };
}

// An empty list and no list count as the same. This is applied both when a share is written and
// when it is read, so a row that does hold an empty list also comes back as none.
ShareOptions without_empty_invitations(ShareOptions options) {
    if (options.invited_emails && options.invited_emails->empty()) {
        options.invited_emails.reset();
    }
    return options;
}

/// The rate and the channel count are cut to their widths, as they stand.
UnsyncedRecording map_unsynced_row(sql::Row& row) {
    UnsyncedRecording recording;
    row.read(recording.id, recording.call_id, recording.file_path, recording.size_bytes, recording.duration_ms);
    recording.sample_rate = static_cast<uint32_t>(row.next<int64_t>());
    // A stored 65538 would come out as 2, its low 16 bits.
    recording.channels = static_cast<uint16_t>(row.next<int64_t>());
    row.read(recording.created_at_rfc3339);
    return recording;
}

RecordingShareState map_share_row(sql::Row& row) {
    auto state = row.next<RecordingShareState>();
    state.options = without_empty_invitations(std::move(state.options));
    return state;
}

} // namespace

Result<std::vector<fs::path>> recording_paths(sql::Connection& db) {
    return db.all<fs::path>("SELECT file_path FROM artifacts WHERE kind = 'recording'");
}

Task<Result<>> Db::insert_recording(RecordingArtifact recording) const {
    return followers_->insert_recording(*this, std::move(recording));
}

// With REPLACE, a second write of the same id does not fail, but it builds the row anew: columns
// not listed here, such as synced_at and the share columns, go back to NULL.
Task<Result<>> Db::write_recording_row(RecordingArtifact recording) const {
    auto write = state_->run_statement(
        "insert_recording",
        "INSERT OR REPLACE INTO artifacts (id, call_id, kind, source, file_path, media_type, size_bytes, sample_rate, "
        "channels, duration_ms, created_at_us, created_at_rfc3339) "
        "VALUES (?, ?, 'recording', 'human', ?, 'audio/wav', ?, ?, ?, ?, ?, ?)",
        {recording.id, recording.call_id, recording.file_path, recording.size_bytes, recording.sample_rate,
         recording.channels, recording.duration_ms, recording.created_at, to_rfc3339(recording.created_at)});
    return then_wake(std::move(write), recordings_wake());
}

Task<Result<std::optional<fs::path>>> Db::recording_path(CallId call_id, Owner owner) const {
    // The owner is bound first, since its placeholder sits inside owners_recordings. That text
    // compares with IS, so a null owner finds the recordings of calls without an owner, where =
    // would match nothing.
    return state_->first<fs::path>(
        "recording_path", fmt::format("SELECT file_path {} AND call_id = ?", owners_recordings), {owner, call_id});
}

Task<Result<std::vector<fs::path>>> Db::all_recording_paths() const {
    return state_->run("all_recording_paths", recording_paths);
}

Task<Result<RecordingSummary>> Db::recording_summary(Owner owner) const {
    // SUM over no rows is NULL, so IFNULL gives an owner without recordings 0 bytes.
    return state_->one<RecordingSummary>(
        "recording_summary", fmt::format("SELECT COUNT(*), IFNULL(SUM(size_bytes), 0) {}", owners_recordings), {owner});
}

Task<Result<std::vector<fs::path>>> Db::forget_recording(CallId call_id, Owner owner) const {
    return state_->run("forget_recording", forgetting("AND call_id = ?", {owner, call_id}));
}

Task<Result<std::vector<fs::path>>> Db::forget_all_recordings(Owner owner) const {
    return state_->run("forget_all_recordings", forgetting("", {owner}));
}

Task<Result<std::vector<UnsyncedRecording>>> Db::list_unsynced_recordings(std::string owner, uint32_t limit) const {
    // Oldest first. map_unsynced_row reads by position, so it has to follow the field order that
    // column_names gives.
    return state_->readable("list_unsynced_recordings", "artifacts",
                            fmt::format("SELECT {} {} AND synced_at IS NULL ORDER BY created_at_us",
                                        sql::column_names<UnsyncedRecording>(), owners_recordings),
                            {owner}, map_unsynced_row, limit);
}

Task<Result<>> Db::mark_recordings_synced(std::vector<Uuid> ids) const {
    return state_->mark_synced("mark_recordings_synced", "artifacts", ids);
}

Task<Result<std::optional<RecordingShareState>>> Db::recording_share_state(CallId call_id) const {
    // The columns follow the fields of RecordingShareState: five of its own, seven for the
    // options, then the owner. Because of the join, a recording whose call has no row yields
    // nothing.
    return state_->first(
        "recording_share_state",
        "SELECT a.id, a.synced_at IS NOT NULL, share_visibility, share_url, shared_at, share_invited_emails, "
        "share_party_masking, share_show_transcript, share_show_audio, share_allow_download, "
        "share_default_mute_local, share_default_mute_remote, c.owner_account_id "
        "FROM artifacts a JOIN calls c ON c.id = a.call_id WHERE a.call_id = ? AND a.kind = 'recording'",
        {call_id}, map_share_row);
}

Task<Result<>> Db::set_recording_share(CallId call_id, RecordingShare share) const {
    const ShareOptions options = without_empty_invitations(std::move(share.options));
    sql::Values values{call_id, share.visibility, share.token, share.share_url, share.shared_at};
    // Appends the seven options in the order in which ShareOptions is described, which fills ?6 to
    // ?12.
    for_each_field<ShareOptions>([&](auto field) { values.emplace_back(options.*field.pointer); });
    return state_->run_statement("set_recording_share", std::string(update_share), std::move(values));
}

// Only the share columns are emptied; the recording's row and its synced_at stay.
Task<Result<>> Db::clear_recording_share(CallId call_id) const {
    // A parameter that is not bound is NULL.
    return state_->run_statement("clear_recording_share", std::string(update_share), {call_id});
}

} // namespace tarnvel::daemon
