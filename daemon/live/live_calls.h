#pragma once

#include "daemon/events/event_bus.h"

#include <map>

namespace tarnvel::daemon {

struct LiveCall {
    CallId id;
    AccountId account_id;
    CallDirection direction;
    std::string party;
    /// Ringing or active.
    CallState state = CallState::Ringing;
    Timestamp started_at;
    std::optional<Timestamp> answered_at;
    std::optional<CodecKind> codec;
    std::optional<std::string> flow_id;
    std::optional<std::string> flow_name;
    /// Scopes readers, and is not part of the call's JSON.
    Owner owner_account_id;

    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(LiveCall, (),
                      (id, account_id, direction, party, state, started_at, answered_at, codec, flow_id, flow_name))

/// The calls that are ringing or in progress, as the bus tells it. A reader sees every event published before it
/// asked. Lives on the control strand; copies share one registry.
class LiveCalls {
public:
    explicit LiveCalls(const EventBus& bus);

    /// Keeps up with the bus while nobody reads, until the stop.
    static Task<> fold_live_calls(LiveCalls calls, StopToken stop);

    bool has_live_calls() const;
    /// Oldest first.
    std::vector<LiveCall> list() const;

private:
    struct State;

    std::shared_ptr<State> state_;
};

} // namespace tarnvel::daemon
