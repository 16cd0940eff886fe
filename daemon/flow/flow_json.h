#pragma once

#include "daemon/db/activity_log.h"
#include "daemon/db/flows.h"
#include "platform-client/sync.h"

namespace tarnvel::daemon {

/// An object, to which an answer may add keys of its own.
Json serialize_flow_definition(const StoredFlowDefinition& definition);

/// An RFC 3339 time in Unix milliseconds, which is how flow steps are timed.
std::optional<int64_t> parse_rfc3339_ms(std::string_view text);

/// A call's stored `call_flow_step` events as the platform takes them, in the same order and timed from
/// `base_unix_ms`. An event without a step or a readable time is skipped.
std::vector<platform::FlowStepItem> serialize_flow_steps(std::span<const StoredEvent> events, int64_t base_unix_ms);

} // namespace tarnvel::daemon
