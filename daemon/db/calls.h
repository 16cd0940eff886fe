#pragma once

#include "base/files.h"
#include "daemon/events/words.h"

namespace tarnvel::daemon {

BOOST_DEFINE_ENUM_CLASS(CallDisposition, Answered, Missed, Rejected, Cancelled, Failed)

struct CallRecording {
    uint64_t size_bytes = 0;
    uint64_t duration_ms = 0;
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    std::string created_at;
};
BOOST_DESCRIBE_STRUCT(CallRecording, (), (size_bytes, duration_ms, sample_rate, channels, created_at))

/// One finished call. Its times are RFC 3339 texts.
struct CallRecord {
    CallId id;
    AccountId account_id;
    CallDirection direction = CallDirection::Inbound;
    std::string party;
    std::string ring_at;
    std::optional<std::string> answer_at;
    std::string end_at;
    std::optional<int64_t> duration_ms;
    CallDisposition disposition = CallDisposition::Answered;
    CallEndReason end_reason = CallEndReason::HangupLocal;
    std::optional<std::string> error;
    std::optional<std::string> flow_id;
    std::optional<std::string> flow_name;
    std::optional<FlowOutcome> flow_outcome;
    std::optional<CallRecording> recording;
    std::optional<std::string> synced_at;
    Owner owner_account_id;
    /// "public" or "restricted", while the recording is shared.
    std::optional<std::string> share_visibility;
    std::optional<std::string> transfer_target;
    std::optional<CodecKind> codec;

    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(CallRecord, (),
                      (id, account_id, direction, party, ring_at, answer_at, end_at, duration_ms, disposition,
                       end_reason, error, flow_id, flow_name, flow_outcome, recording, synced_at, owner_account_id,
                       share_visibility, transfer_target, codec))

struct CallHistoryQuery {
    std::optional<AccountId> account_id;
    /// RFC 3339: only calls that ended before it.
    std::optional<std::string> before;
    /// 50 unless given, and at most 200.
    std::optional<uint32_t> limit;
};
BOOST_DESCRIBE_STRUCT(CallHistoryQuery, (), (account_id, before, limit))

struct CallHistoryPage {
    /// Newest end first.
    std::vector<CallRecord> items;
    /// The `before` of the next page, when this one is full.
    std::optional<std::string> next_before;
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(CallHistoryPage, (), (items, next_before))

struct ClearedCallHistory {
    uint64_t calls = 0;
    uint64_t artifacts = 0;
    uint64_t transcripts = 0;
    /// The files are the caller's to remove.
    std::vector<fs::path> recording_paths;
};

} // namespace tarnvel::daemon
