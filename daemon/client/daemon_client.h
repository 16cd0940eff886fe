#pragma once

#include "base/http/client.h"
#include "base/http/url.h"
#include "base/json/value.h"

/// Requests to a running daemon's local API. Nothing is retried, and every error is worded for the user.
namespace tarnvel::daemon {

struct DaemonClient {
    std::string base_url;
    std::string token;
    /// Where discovery reached it, of the addresses that `base_url`'s host may stand for.
    std::optional<asio::ip::address> address;
    /// Both cover the whole exchange, the answer's body included.
    Duration request_timeout = 10s;
    Duration dial_timeout = 30s;
};

/// An authorised request under `request_timeout`. The path begins with a slash and is percent-encoded already. It
/// goes only where the connection's other end is a socket of this user's, checked for each request: after a crash,
/// anyone may take the port, whose earlier owner the control file still names.
http::ClientRequest api_request(const DaemonClient& client, std::string method, std::string_view path,
                                const std::optional<Json>& body = std::nullopt);

/// An answer with a status of 200 to 299, its body unread; any other is an error.
Task<Result<http::ResponseStream>> send_api_request(http::ClientRequest request);

Task<Result<std::string>> read_body(http::ResponseStream response);
Task<Result<Json>> read_json(http::ResponseStream response);

/// The answer as JSON.
Task<Result<Json>> request_json(http::ClientRequest request);
/// The same where the status says enough: an answer that is not JSON counts as an empty object.
Task<Result<Json>> request_optional_json(http::ClientRequest request);
/// The answer as trimmed text; empty when it cannot be read.
Task<Result<std::string>> request_text(http::ClientRequest request);

Task<Result<Json>> get_json(const DaemonClient& client, std::string_view path);
/// Pairs whose value is empty are left out.
Task<Result<Json>> get_json_query(const DaemonClient& client, std::string_view path, http::Query query);

/// The elements of an answer; none when it is not an array.
std::span<const Json> elements_of(const Json& answer);

} // namespace tarnvel::daemon
