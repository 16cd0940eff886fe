#pragma once

#include "base/async/notify.h"
#include "daemon/db/accounts.h"
#include "daemon/db/activity_log.h"
#include "daemon/db/calls.h"
#include "daemon/db/flows.h"
#include "daemon/db/recordings.h"
#include "daemon/db/settings.h"
#include "daemon/db/transcripts.h"
#include "daemon/events/event_bus.h"

namespace tarnvel::daemon {

struct FactoryResetCounts {
    uint64_t accounts = 0;
    uint64_t events = 0;
    uint64_t calls = 0;
    uint64_t artifacts = 0;
    uint64_t transcripts = 0;
    uint64_t flow_definitions = 0;
    uint64_t flow_line_settings = 0;
};
BOOST_DESCRIBE_STRUCT(FactoryResetCounts, (),
                      (accounts, events, calls, artifacts, transcripts, flow_definitions, flow_line_settings))

/// The local database. Copies share one connection; any strand may call any operation, and they run one at a time
/// on the blocking pool. No operation publishes an event.
///
/// An `Owner` argument selects exactly that owner's rows, and without a value the unclaimed ones. Uploads name their
/// owner by text, so they never see an unclaimed row.
class Db {
public:
    /// Opens or creates the file in the data directory, migrates it, takes over a legacy settings file and starts to
    /// follow the bus: from now on its events become the activity log, call rows and transcripts.
    static Task<Result<Db>> open(EventBus bus);
    /// The same for a file of the caller's choice, without the legacy settings.
    static Task<Result<Db>> open_at(fs::path path, EventBus bus);

    /// Waits until everything that was published before this call has been stored. What reads or clears the call
    /// history, transcripts or the log does this by itself, so a client that has seen an event finds it there.
    Task<> flush() const;
    /// Flushes, then ends and joins the tasks that `open` started. The operations still work afterwards.
    Task<> stop_followers() const;

    const fs::path& path() const;

    /// Signalled when a call's row, a recording, a transcript line or an account that is to be uploaded (or its
    /// tombstone) has been stored.
    const Notify& calls_wake() const;
    const Notify& recordings_wake() const;
    const Notify& transcripts_wake() const;
    const Notify& accounts_wake() const;
    /// Asks cloud sync to pull again. The database itself never signals it.
    const Notify& platform_pull_wake() const;

    /// A setter gives back what it stored.
    Task<Result<AudioSettings>> get_audio_settings() const;
    Task<Result<AudioSettings>> set_audio_settings(AudioSettings settings) const;
    Task<Result<RecordingSettings>> get_recording_settings() const;
    Task<Result<RecordingSettings>> set_recording_settings(RecordingSettings settings) const;
    Task<Result<TelemetrySettings>> get_telemetry_settings() const;
    Task<Result<TelemetrySettings>> set_telemetry_settings(TelemetrySettings settings) const;
    Task<Result<CloudSyncSettings>> get_cloud_sync_settings() const;
    Task<Result<CloudSyncSettings>> set_cloud_sync_settings(CloudSyncSettings settings) const;
    Task<Result<AutomationSettings>> get_automation_settings() const;
    Task<Result<AutomationSettings>> set_automation_settings(AutomationSettings settings) const;
    Task<Result<AsrSettings>> get_asr_settings() const;
    Task<Result<AsrSettings>> set_asr_settings(AsrSettings settings) const;
    /// The id is taken as it is written, and need not name an account.
    Task<Result<LineFlowSettings>> get_line_flow_settings(std::string account_id) const;
    Task<Result<LineFlowSettings>> set_line_flow_settings(std::string account_id, LineFlowSettings settings) const;

    /// Reads skip tombstones. Lists are oldest first.
    Task<Result<std::optional<SipAccountSettings>>> get_account(AccountId id) const;
    Task<Result<std::optional<SipAccountSettings>>> get_account_scoped(AccountId id, Owner owner) const;
    Task<Result<std::vector<SipAccountSettings>>> list_accounts() const;
    Task<Result<std::vector<SipAccountSettings>>> list_accounts_scoped(Owner owner) const;
    /// A live account keeps its owner; a new one, also over a tombstone, gets `owner`.
    Task<Result<>> upsert_account(SipAccountSettings account, Owner owner) const;
    /// Changes only a live account of the owner's, and keeps its owner. False when there is none: a deleted account
    /// stays deleted.
    Task<Result<bool>> update_account(SipAccountSettings account, Owner owner) const;
    /// True when a tombstone was left for the uploader.
    Task<Result<bool>> delete_account(AccountId id) const;
    /// Whether the platform has acknowledged the account's current state.
    Task<Result<bool>> account_backed_up(AccountId id) const;
    /// Live accounts outside the owner's scope.
    Task<Result<int64_t>> count_hidden_accounts(Owner owner) const;
    Task<Result<int64_t>> count_unclaimed_accounts() const;
    Task<Result<uint64_t>> claim_unclaimed_accounts(std::string owner) const;

    /// Oldest change first, tombstones included.
    Task<Result<std::vector<AccountSyncRecord>>> list_unsynced_accounts(std::string owner, uint32_t limit) const;
    /// Takes records as they were listed: an account that has changed since stays pending.
    Task<Result<>> mark_accounts_synced(std::vector<AccountSyncRecord> uploaded) const;
    /// The later change wins, and another owner's row is left alone. All or nothing; gives the rows changed.
    Task<Result<uint64_t>> merge_pulled_accounts(std::vector<AccountSyncRecord> pulled, std::string owner) const;

    /// A call that has a row keeps its recording, and is uploaded again.
    Task<Result<>> write_call_row(CallRecord call) const;
    Task<Result<CallHistoryPage>> list_calls(CallHistoryQuery query, Owner owner) const;
    Task<Result<std::optional<CallRecord>>> get_call(CallId id, Owner owner) const;
    /// Oldest end first, without their recordings.
    Task<Result<std::vector<CallRecord>>> list_unsynced_calls(std::string owner, uint32_t limit) const;
    Task<Result<>> mark_calls_synced(std::vector<CallId> ids) const;
    Task<Result<int64_t>> count_unclaimed_calls() const;
    Task<Result<uint64_t>> claim_unclaimed_calls(std::string owner) const;
    /// Of every owner. Only the transcripts of the calls in progress are spared.
    Task<Result<ClearedCallHistory>> clear_call_history(std::vector<CallId> in_progress) const;

    /// Needs the call's row, so it flushes first: call it once the call's end has been published. A row that the
    /// database refused for now, or that waits behind a call's row that it refused, is kept and stored later.
    Task<Result<>> insert_recording(RecordingArtifact recording) const;
    /// The row alone, in no order with its call's: for the writers, which keep that order themselves.
    Task<Result<>> write_recording_row(RecordingArtifact recording) const;
    /// Paths are the file system's bytes.
    Task<Result<std::optional<fs::path>>> recording_path(CallId call_id, Owner owner) const;
    Task<Result<std::vector<fs::path>>> all_recording_paths() const;
    Task<Result<RecordingSummary>> recording_summary(Owner owner) const;
    /// Both give the paths of the rows they removed; the files are the caller's to remove.
    Task<Result<std::vector<fs::path>>> forget_recording(CallId call_id, Owner owner) const;
    Task<Result<std::vector<fs::path>>> forget_all_recordings(Owner owner) const;
    /// Oldest first.
    Task<Result<std::vector<UnsyncedRecording>>> list_unsynced_recordings(std::string owner, uint32_t limit) const;
    Task<Result<>> mark_recordings_synced(std::vector<Uuid> ids) const;
    Task<Result<std::optional<RecordingShareState>>> recording_share_state(CallId call_id) const;
    Task<Result<>> set_recording_share(CallId call_id, RecordingShare share) const;
    Task<Result<>> clear_recording_share(CallId call_id) const;

    Task<Result<>> insert_transcript_final(CallId call_id, TranscriptChannel channel, int64_t ts_ms, int64_t end_ms,
                                           std::string text) const;
    /// In time order; empty until the call has its row.
    Task<Result<std::vector<TranscriptSegment>>> list_transcripts(CallId call_id, Owner owner) const;
    Task<Result<std::vector<TranscriptSegment>>> list_unsynced_transcripts(std::string owner, uint32_t limit) const;
    Task<Result<>> mark_transcripts_synced(std::vector<int64_t> ids) const;

    /// Does nothing for a kind of event that the log does not keep.
    Task<Result<>> insert_event(BusEvent event) const;
    /// Events that name no call are in every owner's scope.
    Task<Result<std::vector<StoredEvent>>> query_events(Owner owner, EventQuery query) const;
    /// One SIP account's events, or all, of those that `query_events` shows the owner. Gives the rows deleted.
    Task<Result<uint64_t>> clear_events(Owner owner, std::optional<AccountId> account_id) const;
    /// Cuts the log to 30 days and 10,000 rows. Gives the rows deleted.
    Task<Result<uint64_t>> sweep_events() const;

    /// Of any owner.
    Task<Result<std::optional<StoredFlowDefinition>>> get_flow_definition(std::string id) const;
    /// Newest update first.
    Task<Result<std::vector<StoredFlowDefinition>>> list_flow_definitions(Owner owner) const;
    /// In the same order, for what needs no document: the documents together may be far larger than the memory.
    Task<Result<std::vector<StoredFlowVersion>>> list_flow_versions(Owner owner) const;
    /// False when the stored row held the same values already.
    Task<Result<bool>> upsert_flow_definition(StoredFlowDefinition flow) const;
    /// Deletes the owner's other flows, and gives their number.
    Task<Result<uint64_t>> prune_flow_definitions(Owner owner, std::vector<std::string> keep) const;

    /// Empties the accounts, the log and the call history, and resets the settings. Flows and files stay.
    Task<Result<FactoryResetCounts>> factory_reset() const;

private:
    struct State;
    class Followers;

    explicit Db(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static Task<Result<Db>> start(fs::path path, EventBus bus, bool with_legacy_settings);

    std::shared_ptr<State> state_;
    /// Null in the followers' own copies, which therefore neither keep them running nor can flush.
    std::shared_ptr<Followers> followers_;
};

} // namespace tarnvel::daemon
