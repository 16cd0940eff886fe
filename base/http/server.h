#pragma once

#include "base/async/clock.h"
#include "base/async/stop.h"
#include "base/error.h"
#include "base/http/headers.h"

#include <boost/asio/ip/tcp.hpp>

#include <functional>

/// The HTTP/1.1 server: one task for each connection, no thread. Malformed input ends its own connection only.
namespace tarnvel::http {

enum class Status : uint16_t {
    ok = 200,
    created = 201,
    accepted = 202,
    no_content = 204,
    found = 302,
    bad_request = 400,
    unauthorized = 401,
    forbidden = 403,
    not_found = 404,
    method_not_allowed = 405,
    request_timeout = 408,
    conflict = 409,
    gone = 410,
    payload_too_large = 413,
    unsupported_media_type = 415,
    unprocessable_entity = 422,
    header_fields_too_large = 431,
    internal_server_error = 500,
    not_implemented = 501,
    bad_gateway = 502,
    service_unavailable = 503,
    gateway_timeout = 504,
};

/// "Not Found" for 404; nothing for a status that has no standard phrase.
std::optional<std::string_view> reason_phrase(int status);

inline constexpr size_t max_request_body = 2 << 20;

struct Request {
    std::string method;
    /// Both as they were sent: still percent-encoded, and without the question mark between them.
    std::string path;
    std::string query;
    Headers headers;
    /// Nothing when it is larger than `max_request_body`.
    std::optional<std::string> body;
    /// The server is stopping. A handler that may wait for long gives up at this.
    StopToken stop;
};

/// A body that is produced as it is sent.
struct BodyStream {
    /// The next piece, or nothing at the end; an error breaks the connection, so the client sees the body is not
    /// whole. The stop is requested when the client has gone or the server is stopping.
    std::move_only_function<Task<Result<std::optional<std::string>>>(StopToken)> next;
    /// Without one the body is chunked.
    std::optional<uint64_t> length;
};

struct Response {
    Status status = Status::ok;
    Headers headers;
    std::string body;
    /// Sent in place of `body`.
    std::optional<BodyStream> stream;
};

/// A plain-text answer.
Response text(Status status, std::string body);

/// Called on the server's strand. An exception is logged and answered with 500; for HEAD the body is dropped.
using Handler = std::function<Task<Response>(Request)>;

/// Looks at a request whose head has arrived, before a byte of its body is read: an answer refuses the request,
/// and the connection is closed after it. The request has no body yet.
using Admission = std::function<std::optional<Response>(const Request&)>;

/// What keeps the connections of strangers from crowding out those of the user.
struct ServerLimits {
    /// Connections served at once. Past it a new one pushes out the one that has waited longest for a request head.
    /// A connection whose request has been admitted is never pushed out: while all are, a new one finds no room.
    size_t connections = 256;
    /// From the connection, or from the first byte of a request that follows another, to the last byte of its body,
    /// less the time that the body waits for its share of `bodies_in_flight`. A slow but honest client never needs so
    /// long; one that takes longer is cut off, so that nobody can hold a connection by sending nothing.
    Duration request_time = 10s;
    /// How long a connection that is kept alive waits for the first byte of its next request.
    Duration idle_time = 60s;
    /// The bodies being read at one time, together; each is counted at its length, or at the limit when chunked.
    size_t bodies_in_flight = 16 * max_request_body;
};

using Listener = asio::ip::tcp::acceptor;

/// The addresses of "host:port" ("[::1]:port" for IPv6), in the resolver's order. A host that is an address is
/// only that.
Task<Result<std::vector<asio::ip::tcp::endpoint>>> resolve(std::string address);

/// Listens on "host:port", at the first of the host's addresses that can be bound. Port 0 takes a free one.
Task<Result<Listener>> listen(std::string address);
/// "127.0.0.1:7421" or "[::1]:7421".
std::string local_address(const Listener& listener);

/// Serves until the stop is requested. Then it closes the listener and idle connections, lets the handlers that
/// are running answer, ends each streamed body properly, and returns once no connection is left.
Task<> serve(Listener listener, Handler handler, StopToken stop, Admission admission = {}, ServerLimits limits = {});

} // namespace tarnvel::http
