/*
 * Defines one struct for each kind of event and the variant that carries any of them. The member
 * list given to BOOST_DESCRIBE_STRUCT sets the order of the JSON fields, and `json_rules` puts the
 * kind in front and drops absent optionals. A new kind therefore needs its struct, its
 * description, its rules and a place in the variant. Publishers fill in the fields, and `at` takes
 * the time of construction unless it is given.
 */
#pragma once

#include "daemon/events/words.h"

#include <variant>

/// What the daemon announces. The JSON of an event is a wire format: clients of `/events` read it and the activity
/// log stores it, so names and order are fixed.
namespace tarnvel::daemon {

namespace flow_step = flow::step;
using FlowStepDetail = flow::StepDetail;

namespace event {

// An empty optional is left out rather than written as null. The key `kind` holds the struct's
// name in snake case, so CallStateChanged becomes "call_state_changed".
inline constexpr JsonRules rules{.omit_absent = true, .tag = "kind"};

// Has rules of its own because `flow_answering` is left out while false. An empty `from` is still
// written, since `omit_empty` names just the one field.
struct IncomingCall {
    CallId id;
    AccountId account_id;
    Owner owner_account_id;
    std::string from;
    bool flow_answering = false;
    // Evaluated when the event is built, not when it is published, so an event that is kept back
    // carries the earlier time.
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules{.omit_absent = true, .tag = "kind", .omit_empty = "flow_answering"};
};
// A member missing from this list would compile but never reach the JSON.
BOOST_DESCRIBE_STRUCT(IncomingCall, (), (id, account_id, owner_account_id, from, flow_answering, at))

struct OutgoingCall {
    CallId id;
    AccountId account_id;
    Owner owner_account_id;
    std::string to;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(OutgoingCall, (), (id, account_id, owner_account_id, to, at))

struct CallStateChanged {
    CallId id;
    CallState state;
    Timestamp at = utc_now();
    // Present only when there is something to tell. Both optionals follow `at` in the JSON, so a
    // client sees them last.
    std::optional<CallEndReason> reason;
    std::optional<std::string> error;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallStateChanged, (), (id, state, at, reason, error))

struct CallAnswered {
    // Callers build this by position, as in `CallAnswered{call, line}`, so the order of the fields
    // is part of its use.
    CallId id;
    AccountId account_id;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallAnswered, (), (id, account_id, at))

struct CallRejected {
    CallId id;
    AccountId account_id;
    // Has no default. An initialiser in braces that skips it gives 0, but a plain `CallRejected
    // e;` leaves it indeterminate.
    uint16_t status;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallRejected, (), (id, account_id, status, at))

struct CallFlowAnswered {
    CallId id;
    AccountId account_id;
    std::string flow_id;
    std::string flow_name;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallFlowAnswered, (), (id, account_id, flow_id, flow_name, at))

struct CallFlowStep {
    CallId id;
    AccountId account_id;
    std::string flow_id;
    std::string node;
    std::string node_kind;
    // Written as a nested object with a tag of its own: a menu choice of 2 gives
    // {"detail":"menu_choice","digit":"2"}.
    FlowStepDetail step;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallFlowStep, (), (id, account_id, flow_id, node, node_kind, step, at))

struct CallFlowProgress {
    CallId id;
    AccountId account_id;
    std::string flow_id;
    std::string node;
    std::string node_kind;
    // The one field that differs from CallFlowStep. The two are separate alternatives of the
    // variant, so a filter for one does not accept the other.
    FlowActivity activity;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallFlowProgress, (), (id, account_id, flow_id, node, node_kind, activity, at))

struct CallHandoffRinging {
    CallId id;
    AccountId account_id;
    std::string flow_id;
    std::string flow_name;
    // Whole seconds, written as a plain number.
    uint64_t timeout_secs;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallHandoffRinging, (), (id, account_id, flow_id, flow_name, timeout_secs, at))

struct CallHandoffEnded {
    CallId id;
    AccountId account_id;
    // False is written out, because the shared rules drop absent optionals and no empty values.
    bool answered;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallHandoffEnded, (), (id, account_id, answered, at))

struct CallMuteChanged {
    CallId id;
    // Carries the state itself and not a toggle, so a subscriber that has missed events is right
    // again after the next one.
    bool muted;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallMuteChanged, (), (id, muted, at))

struct CallHoldChanged {
    CallId id;
    bool held;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallHoldChanged, (), (id, held, at))

struct CallAudioStarted {
    // Names its call but no account, so a reader that needs the account must already know it from
    // the call.
    CallId id;
    CodecKind codec;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallAudioStarted, (), (id, codec, at))

struct CallTransferProgress {
    CallId id;
    TransferState state;
    // Like `error`, left out of the JSON when not set.
    std::optional<std::string> target;
    Timestamp at = utc_now();
    std::optional<std::string> error;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(CallTransferProgress, (), (id, state, target, at, error))

struct AccountStateChanged {
    // Concerns an account and no call, hence there is no `id` in its JSON.
    AccountId account_id;
    AccountState state;
    Timestamp at = utc_now();
    std::optional<std::string> error;
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(AccountStateChanged, (), (account_id, state, at, error))

struct DataChanged {
    // Says which kind of data changed but not which row, so a reader has to load it again. It must
    // stay the first field, because `publish_change` fills it by position.
    DataEntity entity;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(DataChanged, (), (entity, at))

struct TranscriptPartial {
    // The key is `call_id` here, while the call events above use `id` for the same thing. Clients
    // depend on both spellings.
    CallId call_id;
    TranscriptChannel channel;
    uint64_t ts_ms;
    std::string text;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(TranscriptPartial, (), (call_id, channel, ts_ms, text, at))

struct TranscriptFinal {
    CallId call_id;
    TranscriptChannel channel;
    // Unsigned here but int64_t in TranscriptSegment, so a stored line has its times converted.
    uint64_t ts_ms;
    uint64_t end_ms;
    std::string text;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(TranscriptFinal, (), (call_id, channel, ts_ms, end_ms, text, at))

struct AsrModelDownloadProgress {
    AsrPreset preset;
    uint64_t bytes;
    uint64_t total;
    std::string file;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(AsrModelDownloadProgress, (), (preset, bytes, total, file, at))

struct AsrModelDownloadFinished {
    AsrPreset preset;
    // Always written, also when false, while `error` appears only if set.
    bool ok;
    std::optional<std::string> error;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(AsrModelDownloadFinished, (), (preset, ok, error, at))

struct DtmfSent {
    CallId call_id;
    // A string and not a number, since keys such as # have to fit.
    std::string digit;
    DtmfMethod transport;
    Timestamp at = utc_now();
    static constexpr JsonRules json_rules = rules;
};
BOOST_DESCRIBE_STRUCT(DtmfSent, (), (call_id, digit, transport, at))

} // namespace event

using BusEvent =
    std::variant<event::IncomingCall, event::OutgoingCall, event::CallStateChanged, event::CallAnswered,
                 event::CallRejected, event::CallFlowAnswered, event::CallFlowStep, event::CallFlowProgress,
                 event::CallHandoffRinging, event::CallHandoffEnded, event::CallMuteChanged, event::CallHoldChanged,
                 event::CallAudioStarted, event::CallTransferProgress, event::AccountStateChanged, event::DataChanged,
                 event::TranscriptPartial, event::TranscriptFinal, event::AsrModelDownloadProgress,
                 event::AsrModelDownloadFinished, event::DtmfSent>;

/// The same as `Json(event)`, compiled once.
Json event_json(const BusEvent& event);

/// Whether the event says that this entity has changed.
bool announces_change(const BusEvent& event, DataEntity entity);

} // namespace tarnvel::daemon
