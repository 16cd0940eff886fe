#include "daemon/api/extract.h"

namespace tarnvel::daemon {
namespace {

bool is_json_type(std::string_view content_type) {
    const std::string type = to_lower(trim(split(content_type, ';').front()));
    return type == "application/json" || (type.starts_with("application/") && type.ends_with("+json"));
}

} // namespace

Result<std::string, Refusal> RoutedRequest::next_text() {
    const auto& [name, value] = captures_.at(next_capture_++);
    if (!is_valid_utf8(value)) {
        return refuse(Status::bad_request, fmt::format("Invalid URL: Invalid UTF-8 in `{}`", name));
    }
    return value;
}

// The path is not repeated: it may carry anything, and the answer is shown to the user.
Result<Uuid, Refusal> RoutedRequest::next_uuid() {
    TRY_ASSIGN(const std::string text, next_text());
    const auto id = from_json<Uuid>(text);
    if (!id) {
        return refuse(Status::bad_request, "Invalid URL: " + id.error().message());
    }
    return *id;
}

Result<std::string_view, Refusal> RoutedRequest::json_text() const {
    if (!is_json_type(request_.headers.get("Content-Type").value_or(""))) {
        return refuse(Status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
    }
    if (!request_.body) {
        return refuse(Status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
    }
    return *request_.body;
}

std::unexpected<Refusal> RoutedRequest::refuse_body(const JsonError& error) {
    if (error.kind == JsonError::Kind::Syntax) {
        return refuse(Status::bad_request, "Failed to parse the request body as JSON: " + error.message());
    }
    return refuse(Status::unprocessable_entity,
                  "Failed to deserialize the JSON body into the target type: " + error.message());
}

Result<std::optional<std::string>> RoutedRequest::query_value(const http::Query& pairs, std::string_view key) {
    std::optional<std::string> found;
    for (const auto& [candidate, value] : pairs) {
        if (candidate == key && std::exchange(found, value)) {
            return fail("duplicate field `{}`", key);
        }
    }
    return found;
}

} // namespace tarnvel::daemon
