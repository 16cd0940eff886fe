#pragma once

#include "platform-client/client.h"

/// Sharing an uploaded recording by link.
namespace tarnvel::platform {

/// `Restricted` opens for the invited once they sign in, `Public` for anyone with the link.
BOOST_DEFINE_ENUM_CLASS(ShareVisibility, Private, Restricted, Public)
/// How much of the other party is hidden from a viewer.
BOOST_DEFINE_ENUM_CLASS(PartyMasking, Full, Partial, None)

/// A whole share: it replaces the one before, and what is absent is the platform's to decide.
struct ShareRecordingRequest {
    std::string recording_source_id;
    ShareVisibility visibility;
    std::optional<std::vector<std::string>> invited_emails;
    std::optional<PartyMasking> party_masking;
    std::optional<bool> show_transcript;
    std::optional<bool> show_audio;
    std::optional<bool> allow_download;
    std::optional<bool> default_mute_local;
    std::optional<bool> default_mute_remote;
    std::optional<std::string> expires_at;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(ShareRecordingRequest, (),
                      (recording_source_id, visibility, invited_emails, party_masking, show_transcript, show_audio,
                       allow_download, default_mute_local, default_mute_remote, expires_at))

/// What a viewer gets, as far as the platform says.
struct ShareControls {
    std::optional<PartyMasking> party_masking;
    std::optional<bool> show_transcript;
    std::optional<bool> show_audio;
    std::optional<bool> allow_download;
    std::optional<bool> default_mute_local;
    std::optional<bool> default_mute_remote;
};
BOOST_DESCRIBE_STRUCT(ShareControls, (),
                      (party_masking, show_transcript, show_audio, allow_download, default_mute_local,
                       default_mute_remote))

struct ShareRecordingResponse : ShareControls {
    std::string token;
    std::string share_url;
    std::string shared_at;
    ShareVisibility visibility;
    static constexpr JsonRules json_rules{.camel_case = true, .secret = "token share_url"};
};
BOOST_DESCRIBE_STRUCT(ShareRecordingResponse, (ShareControls), (token, share_url, shared_at, visibility))

struct ShareStateResponse : ShareControls {
    ShareVisibility visibility;
    std::optional<std::string> token;
    std::optional<std::string> share_url;
    std::optional<std::string> shared_at;
    std::optional<std::vector<std::string>> invited_emails;
    static constexpr JsonRules json_rules = ShareRecordingResponse::json_rules;
};
BOOST_DESCRIBE_STRUCT(ShareStateResponse, (ShareControls), (visibility, token, share_url, shared_at, invited_emails))

Task<PlatformResult<ShareStateResponse>> get_recording_share(PlatformClient client, std::string recording_source_id,
                                                             StopToken stop);
Task<PlatformResult<ShareRecordingResponse>> share_recording(PlatformClient client, ShareRecordingRequest share,
                                                             StopToken stop);
Task<PlatformResult<>> revoke_recording_share(PlatformClient client, std::string recording_source_id, StopToken stop);

} // namespace tarnvel::platform
