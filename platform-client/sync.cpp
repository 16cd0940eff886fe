#include "platform-client/sync.h"

namespace tarnvel::platform {
namespace {

PlatformRequest sync_request(std::string_view resource, Json items) {
    return PlatformRequest::post(fmt::format("/api/voice/{}/sync", resource),
                                 Json::object({{"items", std::move(items)}}));
}

} // namespace

Task<PlatformResult<SyncResponse>> sync_items(PlatformClient client, std::vector<CallSyncItem> items, StopToken stop) {
    co_return co_await client.fetch<SyncResponse>(sync_request("calls", items), stop);
}

Task<PlatformResult<SyncResponse>> sync_items(PlatformClient client, std::vector<TranscriptSyncItem> items,
                                              StopToken stop) {
    co_return co_await client.fetch<SyncResponse>(sync_request("transcripts", items), stop);
}

Task<PlatformResult<SyncResponse>> sync_items(PlatformClient client, std::vector<AccountSyncItem> items,
                                              StopToken stop) {
    co_return co_await client.fetch<SyncResponse>(sync_request("accounts", items), stop);
}

Task<PlatformResult<VoiceRecordingsSyncResponse>>
sync_items(PlatformClient client, std::vector<VoiceRecordingSyncInput> items, StopToken stop) {
    co_return co_await client.fetch<VoiceRecordingsSyncResponse>(sync_request("recordings", items), stop);
}

Task<PlatformResult<>> upload_recording_bytes(PlatformClient client, Uuid source_id, File wav, StopToken stop) {
    co_return co_await client.send({.method = "PUT",
                                    .path = fmt::format("/api/voice/recordings/{}/bytes", source_id),
                                    .headers = {{"Content-Type", "audio/wav"}},
                                    .body = std::move(wav)},
                                   stop);
}

Task<PlatformResult<Page>> list_voice_accounts(PlatformClient client, StopToken stop) {
    co_return co_await client.fetch<Page>(PlatformRequest::get("/api/voice/accounts?includeDeleted=true"), stop);
}

} // namespace tarnvel::platform
