#pragma once

#include "daemon/client/daemon_client.h"

#include <deque>

namespace tarnvel::daemon {

/// Reads Server-Sent Events from bytes that arrive cut anywhere. Only the data lines count.
class SseParser {
public:
    void feed(std::string_view chunk);
    /// The data of the oldest event that is complete.
    std::optional<std::string> next();

private:
    void take_line(std::string_view line);

    std::string pending_;
    std::string data_;
    std::deque<std::string> events_;
};

/// The daemon's live events, from the moment the stream was opened.
class EventStream {
public:
    explicit EventStream(http::ResponseStream response) : response_(std::move(response)) {}

    /// Waits without a time limit; nothing once the daemon has ended the stream. Skips what is not JSON.
    Task<Result<std::optional<Json>>> next();

private:
    http::ResponseStream response_;
    SseParser parser_;
};

Task<Result<EventStream>> open_event_stream(DaemonClient client);

} // namespace tarnvel::daemon
