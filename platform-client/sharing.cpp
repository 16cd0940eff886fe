#include "platform-client/sharing.h"

namespace tarnvel::platform {
namespace {

PlatformResult<std::string> share_path(std::string_view recording_source_id) {
    TRY_ASSIGN(const std::string recording, path_segment("recording_source_id", recording_source_id));
    return fmt::format("/api/voice/recordings/{}/share", recording);
}

} // namespace

Task<PlatformResult<ShareStateResponse>> get_recording_share(PlatformClient client, std::string recording_source_id,
                                                             StopToken stop) {
    CO_TRY_ASSIGN(const std::string path, share_path(recording_source_id));
    co_return co_await client.fetch<ShareStateResponse>(PlatformRequest::get(path), stop);
}

Task<PlatformResult<ShareRecordingResponse>> share_recording(PlatformClient client, ShareRecordingRequest share,
                                                             StopToken stop) {
    CO_TRY_ASSIGN(const std::string path, share_path(share.recording_source_id));
    co_return co_await client.fetch<ShareRecordingResponse>(PlatformRequest::post(path, share), stop);
}

Task<PlatformResult<>> revoke_recording_share(PlatformClient client, std::string recording_source_id, StopToken stop) {
    CO_TRY_ASSIGN(const std::string path, share_path(recording_source_id));
    co_return co_await client.send({.method = "DELETE", .path = path}, stop);
}

} // namespace tarnvel::platform
