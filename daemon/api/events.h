#pragma once

#include "daemon/api/reply.h"
#include "daemon/api/state.h"

namespace tarnvel::daemon {

/// Server-Sent Events: one message for each event that the subscription receives, a comment line after 15 seconds
/// without one, and the end of the body once the bus has closed or the server stops.
http::BodyStream sse_event_stream(EventSubscription events);

/// The stream of every event that is published from now on.
Task<Reply> events_handler(ApiState state);

} // namespace tarnvel::daemon
