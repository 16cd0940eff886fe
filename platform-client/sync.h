#pragma once

#include "platform-client/client.h"

/// What is uploaded to the platform, and the SIP accounts that come back from it. Times are RFC 3339 texts, and the
/// daemon's enumerations travel as their lower-case texts. Sending an item again under its `source_id` is harmless.
/// What the daemon never looks at is read as any JSON value, so that an odd one fails no answer.
namespace tarnvel::platform {

inline constexpr uint32_t sync_schema_version = 1;

struct FlowStepItem {
    int64_t at_ms;
    std::string kind;
    std::optional<std::string> node;
    std::optional<std::string> digit;
    std::optional<int64_t> secs;
    std::optional<std::string> target;
    std::optional<bool> open;
    std::optional<bool> answered;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(FlowStepItem, (), (at_ms, kind, node, digit, secs, target, open, answered))

struct CallSyncItem {
    Uuid source_id;
    Uuid account_id;
    std::string direction;
    std::string party;
    std::string ring_at;
    std::optional<std::string> answer_at;
    std::string end_at;
    std::optional<int64_t> duration_ms;
    std::string disposition;
    std::string end_reason;
    std::optional<std::string> error;
    std::optional<std::string> transfer_target;
    std::optional<std::string> codec;
    std::optional<std::string> flow_id;
    std::optional<std::string> flow_name;
    std::optional<std::string> flow_outcome;
    std::vector<FlowStepItem> flow_steps;
    uint32_t schema_version = sync_schema_version;
    static constexpr JsonRules json_rules{.camel_case = true, .omit_absent = true, .omit_empty = "flow_steps"};
};
BOOST_DESCRIBE_STRUCT(CallSyncItem, (),
                      (source_id, account_id, direction, party, ring_at, answer_at, end_at, duration_ms, disposition,
                       end_reason, error, transfer_target, codec, flow_id, flow_name, flow_outcome, flow_steps,
                       schema_version))

struct TranscriptSyncItem {
    std::string source_id;
    Uuid call_source_id;
    std::string channel;
    int64_t ts_ms;
    int64_t end_ms;
    std::string text;
    uint32_t schema_version = sync_schema_version;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(TranscriptSyncItem, (), (source_id, call_source_id, channel, ts_ms, end_ms, text, schema_version))

BOOST_DEFINE_ENUM_CLASS(VoiceTransport, Udp, Tcp)

/// A SIP account's configuration, in both directions. It has no password.
struct VoiceAccountRecord {
    std::string source_id;
    bool enabled;
    std::string display_name;
    std::string username;
    std::string domain;
    std::optional<std::string> auth_username;
    std::optional<std::string> server;
    std::optional<uint16_t> port;
    VoiceTransport transport;
    uint32_t register_expires;
    std::optional<uint32_t> keepalive_secs;
    bool disclosure_enabled;
    std::string updated_at;
    /// Set on a tombstone.
    std::optional<std::string> deleted_at;
    std::optional<Json> schema_version = Json(sync_schema_version);
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(VoiceAccountRecord, (),
                      (source_id, enabled, display_name, username, domain, auth_username, server, port, transport,
                       register_expires, keepalive_secs, disclosure_enabled, updated_at, deleted_at, schema_version))
using AccountSyncItem = VoiceAccountRecord;

struct VoiceRecordingSyncInput {
    Uuid source_id;
    Uuid call_source_id;
    int64_t size_bytes;
    int64_t duration_ms;
    uint32_t sample_rate;
    uint16_t channels;
    std::string created_at;
    uint32_t schema_version = sync_schema_version;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(VoiceRecordingSyncInput, (),
                      (source_id, call_source_id, size_bytes, duration_ms, sample_rate, channels, created_at,
                       schema_version))

struct SyncResponse {
    uint32_t accepted;
    uint32_t skipped;
};
BOOST_DESCRIBE_STRUCT(SyncResponse, (), (accepted, skipped))

struct VoiceRecordingSyncItem {
    std::string source_id;
    /// Where the platform keeps the audio. Without it, the platform holds nothing, whatever else it says.
    std::string r2_key;
    /// The platform holds this recording's audio already.
    bool bytes_uploaded;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(VoiceRecordingSyncItem, (), (source_id, r2_key, bytes_uploaded))

struct VoiceRecordingsSyncResponse {
    uint32_t accepted;
    Json skipped;
    std::vector<VoiceRecordingSyncItem> items;
};
BOOST_DESCRIBE_STRUCT(VoiceRecordingsSyncResponse, (), (accepted, skipped, items))

struct Page {
    std::vector<VoiceAccountRecord> items;
    /// Read and not followed: one page holds every account.
    std::optional<Json> next_before;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(Page, (), (items, next_before))

Task<PlatformResult<SyncResponse>> sync_items(PlatformClient client, std::vector<CallSyncItem> items, StopToken stop);
Task<PlatformResult<SyncResponse>> sync_items(PlatformClient client, std::vector<TranscriptSyncItem> items,
                                              StopToken stop);
Task<PlatformResult<SyncResponse>> sync_items(PlatformClient client, std::vector<AccountSyncItem> items,
                                              StopToken stop);
/// Announces recordings; the answer says which of them still need `upload_recording_bytes`.
Task<PlatformResult<VoiceRecordingsSyncResponse>>
sync_items(PlatformClient client, std::vector<VoiceRecordingSyncInput> items, StopToken stop);

/// Streams the freshly opened file. One that cannot be read to its end fails the request.
Task<PlatformResult<>> upload_recording_bytes(PlatformClient client, Uuid source_id, File wav, StopToken stop);

/// Tombstones included.
Task<PlatformResult<Page>> list_voice_accounts(PlatformClient client, StopToken stop);

} // namespace tarnvel::platform
