/*
 * Turns the daemon's event response into a series of JSON values. `EventStream::next` first drains
 * the events that the parser has finished, and only then reads another chunk and feeds it in. The
 * parser keeps an unfinished line and an unfinished event between chunks.
 */
#include "daemon/client/event_stream.h"

namespace tarnvel::daemon {

void SseParser::feed(std::string_view chunk) {
    while (const auto line = split_once(chunk, '\n')) {
        // Text is repaired only once its line is whole, so a character cut between two chunks
        // survives.
        take_line(to_valid_utf8(std::exchange(pending_, {}).append(line->first)));
        chunk = line->second;
    }
    pending_ += chunk;
}

std::optional<std::string> SseParser::next() {
    if (events_.empty()) {
        return std::nullopt;
    }
    std::string event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void SseParser::take_line(std::string_view line) {
    if (line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    // A blank line ends an event; without data before it, nothing is queued.
    if (line.empty() && !data_.empty()) {
        events_.push_back(std::exchange(data_, {}));
    } else if (const auto field = split_once(line, ':'); field && field->first == "data") {
        // "data: a" and "data: b" in one event give "a\nb".
        if (!data_.empty()) {
            data_ += '\n';
        }
        data_ += field->second.substr(field->second.starts_with(' ') ? 1 : 0);
    }
}

Task<Result<std::optional<Json>>> EventStream::next() {
    while (true) {
        while (const auto data = parser_.next()) {
            if (auto event = Json::parse(*data)) {
                co_return std::optional(std::move(*event));
            }
        }
        CO_TRY_ASSIGN(const auto chunk, with_context(co_await response_.read(), "reading the event stream"));
        if (!chunk) {
            co_return std::nullopt;
        }
        parser_.feed(*chunk);
    }
}

Task<Result<EventStream>> open_event_stream(DaemonClient client) {
    auto request = api_request(client, "GET", "/events");
    // Otherwise `request_timeout` would cut off a healthy stream.
    request.total_timeout.reset();
    CO_TRY_ASSIGN(auto response, co_await send_api_request(std::move(request)));
    co_return EventStream(std::move(response));
}

} // namespace tarnvel::daemon
