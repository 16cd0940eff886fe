#include "daemon/api/events.h"

#include "base/async/wait.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration keep_alive_period = 15s;

/// Everything that is waiting goes out as one piece, so that a client keeps up with a burst.
std::string take_messages(EventSubscription& events) {
    std::string messages;
    for (size_t i = 0; i < EventBus::capacity; ++i) {
        const auto delivery = events.try_receive();
        if (!delivery) {
            break;
        }
        if (delivery->event) {
            messages += fmt::format("data: {}\n\n", event_json(*delivery->event).dump());
        } else {
            api_logger.warn("SSE subscriber lagged", {{"err", fmt::format("channel lagged by {}", delivery->missed)}});
        }
    }
    return messages;
}

Task<Result<std::optional<std::string>>> next_messages(EventSubscription& events, StopToken stop) {
    co_await wait_any(events, stop, keep_alive_period);
    if (std::string messages = take_messages(events); !messages.empty()) {
        co_return messages;
    }
    if (stop.requested() || events.drained()) {
        co_return std::nullopt;
    }
    co_return ":\n\n";
}

} // namespace

http::BodyStream sse_event_stream(EventSubscription events) {
    return {[events = std::move(events)](StopToken stop) mutable { return next_messages(events, std::move(stop)); }};
}

Task<Reply> events_handler(ApiState state) {
    co_return Response{.headers = {{"content-type", "text/event-stream"}, {"cache-control", "no-cache"}},
                       .stream = sse_event_stream(state.bus.subscribe())};
}

} // namespace tarnvel::daemon
