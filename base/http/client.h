#pragma once

#include "base/async/clock.h"
#include "base/async/stop.h"
#include "base/files.h"
#include "base/http/headers.h"

#include <boost/asio/ip/address.hpp>

#include <variant>

/// The HTTP client: http and https only, the system's certificates (or those in `SSL_CERT_FILE`), proxies from the
/// environment, compressed answers. Any status is an answer, not an error.
namespace tarnvel::http {

struct ClientRequest {
    std::string method = "GET";
    std::string url;
    /// "Authorization" does not follow a redirect to another host.
    Headers headers;
    /// Nothing, these bytes, or a file that is read as it is sent.
    std::variant<std::monostate, std::string, File> body;
    bool follow_redirects = true;
    bool use_proxy = true;
    Duration connect_timeout = 10s;
    /// How long nothing may move, in either direction.
    std::optional<Duration> stall_timeout = 30s;
    /// How long the whole exchange may take, the answer's body included.
    std::optional<Duration> total_timeout;
    /// An address to connect to in place of the URL's host, which the request still names.
    std::optional<asio::ip::address> connect_address;
    /// Sent only over a connection whose other end is a socket of this user's on this machine, as the kernel lists
    /// it, checked again for each request that reuses one: what the request carries is for nobody else's process.
    /// Otherwise the request fails as `Unconfirmed`.
    std::optional<uint32_t> socket_owner;
};

struct ClientError {
    /// `Unconfirmed`: nothing was sent, as the connection's other end is not the socket owner's that the request
    /// asks for, or the kernel would not say whose it is.
    enum class Kind { Connect, Unconfirmed, Timeout, Aborted, TooLarge, Other };

    const std::string& message() const { return reason; }

    Kind kind;
    std::string reason;
};

struct ResponseHead {
    bool is_success() const { return status >= 200 && status < 300; }

    int status = 0;
    Headers headers;
};

struct ClientResponse : ResponseHead {
    std::string body;
};

/// An answer whose body is still arriving. Dropping it aborts the transfer; a slow reader slows the sender.
class ResponseStream {
public:
    /// Sends the request and waits for the head of its answer. The stop aborts the transfer, now or later.
    static Task<Result<ResponseStream, ClientError>> open(ClientRequest request, StopToken stop = {});

    ResponseStream(ResponseStream&&) = default;
    ResponseStream& operator=(ResponseStream&&) = delete;
    ~ResponseStream();

    const ResponseHead& head() const { return head_; }

    /// The next piece of the body; nothing at its proper end. Past the deadline, the transfer times out.
    Task<Result<std::optional<std::string>, ClientError>> read(Instant deadline = never);
    /// The rest of the body, unless that is more than `limit` bytes.
    Task<Result<std::string, ClientError>> read_all(size_t limit);

private:
    class Transfer;

    explicit ResponseStream(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

    std::shared_ptr<Transfer> transfer_;
    ResponseHead head_;
};

/// A whole exchange, for an answer of at most `limit` bytes.
Task<Result<ClientResponse, ClientError>> fetch(ClientRequest request, StopToken stop = {}, size_t limit = 32 << 20);

} // namespace tarnvel::http
