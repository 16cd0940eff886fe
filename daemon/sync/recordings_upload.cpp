#include "daemon/sync/recordings_upload.h"

#include "base/async/blocking.h"
#include "daemon/sync/backlog_tick.h"
#include "platform-client/sync.h"

namespace tarnvel::daemon {
namespace {

constexpr uint32_t recordings_per_chunk = 10;
constexpr uint32_t recordings_per_listing = 40;
constexpr size_t read_piece_size = 1 << 20;

platform::VoiceRecordingSyncInput recording_item(const UnsyncedRecording& recording) {
    return {.source_id = recording.id,
            .call_source_id = recording.call_id,
            .size_bytes = recording.size_bytes,
            .duration_ms = recording.duration_ms,
            .sample_rate = recording.sample_rate,
            .channels = recording.channels,
            .created_at = recording.created_at_rfc3339};
}

bool holds_audio(const platform::VoiceRecordingsSyncResponse& answer, const Uuid& id) {
    return std::ranges::any_of(answer.items, [source_id = id.to_string()](const auto& item) {
        return item.bytes_uploaded && item.source_id == source_id;
    });
}

/// Reads the file through first. A read error in mid-upload would fail the request, and so the whole chunk, in
/// every tick.
Result<File> open_readable(const fs::path& path) {
    TRY_ASSIGN(File trial, File::open(path));
    for (size_t size = read_piece_size; size == read_piece_size;) {
        TRY_ASSIGN(const std::string piece, trial.read(read_piece_size));
        size = piece.size();
    }
    return File::open(path);
}

/// The recordings whose audio the platform has refused in this tick, with its answer. A search for the rows at fault
/// sends each part that holds such a recording, but not its audio again: the part fails with the same answer.
using RefusedAudio = std::map<Uuid, platform::PlatformClientError>;

/// Whether the recording is done with.
Task<Result<bool, TickError>> upload_audio(SyncContext context, UnsyncedRecording recording,
                                           std::shared_ptr<RefusedAudio> refused) {
    if (const auto before = refused->find(recording.id); before != refused->end()) {
        co_return std::unexpected(TickError(before->second));
    }
    auto wav = co_await run_blocking("reading a recording", [&] { return open_readable(recording.file_path); });
    if (!wav) {
        const bool gone = is_not_found(wav.error());
        sync_logger.warn(gone ? "recording WAV missing on disk — marking synced to stop retrying"
                              : "recording WAV unreadable — leaving it for a later tick",
                         {{"recording_id", recording.id}, {"file", recording.file_path}, {"err", wav.error().chain()}});
        co_return gone;
    }
    if (context.is_over()) {
        co_return false;
    }
    auto sent = co_await platform::upload_recording_bytes(context.client, recording.id, std::move(*wav), context.stop);
    if (!sent) {
        TickError failure(sent.error());
        if (failure.refusal) {
            refused->emplace(recording.id, sent.error());
        }
        co_return std::unexpected(std::move(failure));
    }
    co_return true;
}

Task<Result<std::vector<UnsyncedRecording>>> list_recordings(SyncContext context, uint32_t limit) {
    co_return with_context(co_await context.db.list_unsynced_recordings(context.owner, limit),
                           "list_unsynced_recordings");
}

Shipped sync_recordings_chunk(SyncContext context, std::vector<UnsyncedRecording> recordings,
                              std::shared_ptr<RefusedAudio> refused_audio) {
    std::vector<platform::VoiceRecordingSyncInput> items;
    std::ranges::transform(recordings, std::back_inserter(items), recording_item);
    CO_TRY_ASSIGN(const auto answer, co_await platform::sync_items(context.client, std::move(items), context.stop));

    std::vector<Uuid> done;
    for (const UnsyncedRecording& recording : recordings) {
        bool is_done = holds_audio(answer, recording.id);
        if (!is_done && !context.is_over()) {
            CO_TRY_ASSIGN(is_done, co_await upload_audio(context, recording, refused_audio));
        }
        if (is_done) {
            done.push_back(recording.id);
        }
    }
    if (!done.empty()) {
        CO_TRY(with_context(co_await context.db.mark_recordings_synced(done), "mark_recordings_synced"));
        context.bus.publish_change(DataEntity::Calls);
    }
    sync_logger.debug("recordings uploader: chunk synced", {{"accepted", answer.accepted}, {"shipped", done.size()}});
    co_return done.size();
}

} // namespace

Tick recordings_upload() {
    return [refusals = std::make_shared<Refusals<UnsyncedRecording>>()](SyncContext context) {
        auto refused_audio = std::make_shared<RefusedAudio>();
        const auto send = [refused_audio](SyncContext context, std::vector<UnsyncedRecording> chunk) {
            return sync_recordings_chunk(std::move(context), std::move(chunk), refused_audio);
        };
        return upload_backlog<UnsyncedRecording>({.list = list_recordings,
                                                  .send = send,
                                                  .refusals = refusals,
                                                  .uploader = "recordings uploader",
                                                  .id_field = "recording_id",
                                                  .chunk_size = recordings_per_chunk,
                                                  .list_limit = recordings_per_listing},
                                                 std::move(context));
    };
}

} // namespace tarnvel::daemon
