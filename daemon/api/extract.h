#pragma once

#include "base/http/url.h"
#include "daemon/api/reply.h"
#include "daemon/api/state.h"

/// A handler names what it needs as its parameters, and runs only when all of them could be taken from the request:
///
///     ApiState              the daemon's services
///     Uuid, std::string     the next "{...}" of the path
///     Query<Record>         the query string
///     Record                the JSON body
///     std::optional<Record> the JSON body, if the request has a content type
///     StopToken             the server is stopping; for a handler that may wait long
namespace tarnvel::daemon {

/// A query string read into a record of texts, numbers, booleans, `Uuid`s and enumerations. A key is required
/// unless its field is optional; unknown keys are skipped.
template <Record T>
struct Query : T {};

/// A request that has found its route.
class RoutedRequest {
public:
    using Captures = std::vector<std::pair<std::string_view, std::string>>;

    RoutedRequest(const ApiState& state, const http::Request& request, Captures captures)
        : state_(state), request_(request), captures_(std::move(captures)) {}

    template <class T>
    Result<T, Refusal> extract() {
        if constexpr (std::same_as<T, ApiState>) {
            return state_;
        } else if constexpr (std::same_as<T, StopToken>) {
            return request_.stop;
        } else if constexpr (std::same_as<T, std::string>) {
            return next_text();
        } else if constexpr (std::same_as<T, Uuid>) {
            return next_uuid();
        } else if constexpr (is_instance_of<T, Query>) {
            T query{};
            TRY(read_query(query));
            return query;
        } else if constexpr (is_instance_of<T, std::optional>) {
            T body;
            if (request_.headers.get("Content-Type")) {
                TRY_ASSIGN(body, extract<typename T::value_type>());
            }
            return body;
        } else {
            TRY_ASSIGN(const std::string_view text, json_text());
            auto body = parse_json<T>(text);
            if (!body) {
                return refuse_body(body.error());
            }
            return std::move(*body);
        }
    }

private:
    Result<std::string, Refusal> next_text();
    Result<Uuid, Refusal> next_uuid();
    Result<std::string_view, Refusal> json_text() const;
    static std::unexpected<Refusal> refuse_body(const JsonError& error);

    /// The value of a key that may come at most once.
    static Result<std::optional<std::string>> query_value(const http::Query& pairs, std::string_view key);

    template <class T>
    static Result<T> parse_query_value(const std::string& text) {
        if constexpr (std::same_as<T, bool>) {
            if (text != "true" && text != "false") {
                return fail("provided string was not `true` or `false`");
            }
            return text == "true";
        } else if constexpr (std::integral<T>) {
            if (const auto number = parse_integer<T>(text.starts_with('+') ? text.substr(1) : text)) {
                return *number;
            }
            return fail("expected an integer from {} to {}", std::numeric_limits<T>::min(),
                        std::numeric_limits<T>::max());
        } else {
            return from_json<T>(text);
        }
    }

    template <class T>
    static Result<> read_query_field(const http::Query& pairs, std::string_view key, T& field) {
        TRY_ASSIGN(const auto text, query_value(pairs, key));
        if constexpr (is_instance_of<T, std::optional>) {
            if (text) {
                TRY_ASSIGN(field, with_context(parse_query_value<typename T::value_type>(*text), "{}", key));
            }
        } else {
            if (!text) {
                return fail("missing field `{}`", key);
            }
            TRY_ASSIGN(field, with_context(parse_query_value<T>(*text), "{}", key));
        }
        return {};
    }

    template <class T>
    Result<void, Refusal> read_query(Query<T>& query) const {
        const http::Query pairs = http::parse_query(request_.query);
        Result<> outcome;
        for_each_field<T>([&](auto field) {
            if (outcome) {
                outcome = read_query_field(pairs, field.name, query.*field.pointer);
            }
        });
        if (!outcome) {
            return refuse(Status::bad_request, "Failed to deserialize query string: " + outcome.error().chain());
        }
        return {};
    }

    const ApiState& state_;
    const http::Request& request_;
    Captures captures_;
    size_t next_capture_ = 0;
};

} // namespace tarnvel::daemon
