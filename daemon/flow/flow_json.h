#pragma once

#include "daemon/db/activity_log.h"
#include "daemon/db/flows.h"
#include "platform-client/sync.h"

namespace tarnvel::daemon {

/// An object, to which an answer may add keys of its own.
Json serialize_flow_definition(const StoredFlowDefinition& definition);

/// A call's stored `call_flow_step` events as the platform takes them, in the same order and timed from `base`. An
/// event without a step or a readable time is skipped.
///
/// A step's time is the span from `base` cut to whole milliseconds once, as a call's duration is, so that no step of
/// a call ever lies past its end.
std::vector<platform::FlowStepItem> serialize_flow_steps(std::span<const StoredEvent> events, Timestamp base);

} // namespace tarnvel::daemon
