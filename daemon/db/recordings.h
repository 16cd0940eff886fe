#pragma once

#include "base/files.h"
#include "daemon/events/words.h"

namespace tarnvel::daemon {

/// A WAV file that has been saved.
struct RecordingArtifact {
    Uuid id;
    CallId call_id;
    fs::path file_path;
    uint64_t size_bytes = 0;
    uint64_t duration_ms = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    Timestamp created_at;
};

struct UnsyncedRecording {
    Uuid id;
    CallId call_id;
    fs::path file_path;
    int64_t size_bytes = 0;
    int64_t duration_ms = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::string created_at_rfc3339;
};
BOOST_DESCRIBE_STRUCT(UnsyncedRecording, (),
                      (id, call_id, file_path, size_bytes, duration_ms, sample_rate, channels, created_at_rfc3339))

struct RecordingSummary {
    int64_t count = 0;
    int64_t total_bytes = 0;
};
BOOST_DESCRIBE_STRUCT(RecordingSummary, (), (count, total_bytes))

/// What a shared page shows, and to whom.
struct ShareOptions {
    std::optional<std::vector<std::string>> invited_emails;
    std::optional<std::string> party_masking;
    std::optional<bool> show_transcript;
    std::optional<bool> show_audio;
    std::optional<bool> allow_download;
    std::optional<bool> default_mute_local;
    std::optional<bool> default_mute_remote;
};
BOOST_DESCRIBE_STRUCT(ShareOptions, (),
                      (invited_emails, party_masking, show_transcript, show_audio, allow_download, default_mute_local,
                       default_mute_remote))

/// The platform's share of a recording, to be mirrored.
struct RecordingShare {
    std::string visibility;
    std::string token;
    std::string share_url;
    std::string shared_at;
    ShareOptions options;
};

/// The mirror as it is read back. The token never is.
struct RecordingShareState {
    std::string artifact_id;
    bool uploaded = false;
    std::optional<std::string> visibility;
    std::optional<std::string> share_url;
    std::optional<std::string> shared_at;
    ShareOptions options;
    /// The owner of the call.
    Owner owner_account_id;
};
BOOST_DESCRIBE_STRUCT(RecordingShareState, (),
                      (artifact_id, uploaded, visibility, share_url, shared_at, options, owner_account_id))

} // namespace tarnvel::daemon
