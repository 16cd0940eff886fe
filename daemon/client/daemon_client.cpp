/*
 * Builds authorised requests to the daemon's HTTP API and turns the answers into JSON, text or an
 * error sentence. `api_request` fills in a request that the caller may still adjust,
 * `send_api_request` opens it and lets only a successful status through, and the readers then take
 * the body. A response stream is moved from step to step, so whatever is needed from its head has
 * to be taken before the body is read.
 */
#include "daemon/client/daemon_client.h"

#include "base/http/server.h"

#include <unistd.h>

namespace tarnvel::daemon {
namespace {

// A body that cannot be read becomes an empty text instead of an error, so the caller can still
// report the status it already has.
Task<std::string> read_trimmed(http::ResponseStream response) {
    const auto body = co_await read_body(std::move(response));
    co_return trim(to_valid_utf8(body.value_or("")));
}

Task<Result<http::ResponseStream>> check_api_status(http::ResponseStream response) {
    if (response.head().is_success()) {
        co_return response;
    }
    // Copied out now, because the response is moved away before the sentence below is put
    // together.
    const int status = response.head().status;
    if (status == std::to_underlying(http::Status::unauthorized)) {
        co_return fail("Tarnvel Voice rejected the access token — it may have restarted. Try again.");
    }
    const std::string sentence = co_await read_trimmed(std::move(response));
    // A 404 with the body "no such call\n" ends in "404 Not Found: no such call". With a blank
    // body the colon goes too.
    co_return fail("Tarnvel Voice returned {} {}{}{}", status,
                   http::reason_phrase(status).value_or("<unknown status code>"), sentence.empty() ? "" : ": ",
                   sentence);
}

} // namespace

http::ClientRequest api_request(const DaemonClient& client, std::string method, std::string_view path,
                                const std::optional<Json>& body) {
    // A proxy, or wherever a redirect leads, would be handed the token.
    http::ClientRequest request{.method = std::move(method),
                                .url = fmt::format("{}{}", client.base_url, path),
                                .headers = {{"Authorization", "Bearer " + client.token}},
                                .follow_redirects = false,
                                .use_proxy = false,
                                .stall_timeout = std::nullopt,
                                .total_timeout = client.request_timeout,
                                .connect_address = client.address,
                                .socket_owner = ::geteuid()};
    if (body) {
        request.headers.add("Content-Type", "application/json");
        request.body = body->sorted().dump();
    }
    return request;
}

Task<Result<http::ResponseStream>> send_api_request(http::ClientRequest request) {
    CO_TRY_ASSIGN(auto response,
                  with_context(co_await http::ResponseStream::open(std::move(request)), "contacting Tarnvel Voice"));
    co_return co_await check_api_status(std::move(response));
}

Task<Result<std::string>> read_body(http::ResponseStream response) {
    co_return co_await response.read_all(std::numeric_limits<size_t>::max());
}

Task<Result<Json>> read_json(http::ResponseStream response) {
    CO_TRY_ASSIGN(const std::string body, co_await read_body(std::move(response)));
    CO_TRY_ASSIGN(Json json, Json::parse(body));
    co_return json;
}

Task<Result<Json>> request_json(http::ClientRequest request) {
    CO_TRY_ASSIGN(auto response, co_await send_api_request(std::move(request)));
    // The context covers a body that broke off as well as one that is not JSON, since `read_json`
    // gives either error.
    co_return with_context(co_await read_json(std::move(response)), "parsing response from Tarnvel Voice");
}

Task<Result<Json>> request_optional_json(http::ClientRequest request) {
    CO_TRY_ASSIGN(auto response, co_await send_api_request(std::move(request)));
    // Only the reading is forgiven here; a failed request or a refusing status has already
    // returned above.
    co_return (co_await read_json(std::move(response))).value_or(Json::object());
}

Task<Result<std::string>> request_text(http::ClientRequest request) {
    CO_TRY_ASSIGN(auto response, co_await send_api_request(std::move(request)));
    co_return co_await read_trimmed(std::move(response));
}

Task<Result<Json>> get_json(const DaemonClient& client, std::string_view path) {
    // The request is built before the task is handed back and owns its texts, so `client` and
    // `path` need not outlive this call.
    return request_json(api_request(client, "GET", path));
}

Task<Result<Json>> get_json_query(const DaemonClient& client, std::string_view path, http::Query query) {
    // Goes before the check for an empty query, so that "/calls/live" with a blank account_id
    // stays "/calls/live", without a "?".
    std::erase_if(query, [](const auto& pair) { return pair.second.empty(); });
    return get_json(client, fmt::format("{}{}{}", path, query.empty() ? "" : "?", http::encode_query(query)));
}

// The span points into `answer`, which must outlive it.
std::span<const Json> elements_of(const Json& answer) {
    return answer.as_array() ? std::span(*answer.as_array()) : std::span<const Json>();
}

} // namespace tarnvel::daemon
