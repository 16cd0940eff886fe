#include "base/http/server.h"

#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/http/request_reader.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/throttled_warning.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

#include <list>

namespace tarnvel::http {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr Logger logger{"tarnvel_base::http"};

constexpr int backlog = 128;
constexpr size_t read_size = 8 << 10;
constexpr Duration accept_retry_delay = 1s;
/// How long a client gets to take the last of its answer before the connection is cut.
constexpr Duration parting_time = 1s;

std::string status_line_and_headers(const Response& response) {
    const int status = std::to_underlying(response.status);
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status).value_or(""));
    for (auto [name, value] : response.headers) {
        std::erase_if(value, [](char c) { return c == '\r' || c == '\n'; });
        head += fmt::format("{}: {}\r\n", name, value);
    }
    return head;
}

class Connection;

/// The connections of one server, on its strand, and what they may hold between them.
class Connections {
public:
    explicit Connections(ServerLimits limits) : limits_(limits), body_bytes_left_(limits.bodies_in_flight) {}

    const ServerLimits& limits() const { return limits_; }

    /// Takes a place for a new connection, from the first of those that may go if there is no other. False when
    /// there is none: every connection has a request admitted.
    bool make_room();
    void closed() { --open_; }

    /// Those that may go to make room, first those that have been refused, then those that wait for a request
    /// head, longest first.
    using Waiting = std::list<Connection*>;
    Waiting::iterator start_waiting(Connection* connection) { return waiting_.insert(waiting_.end(), connection); }
    Waiting::iterator refused(Connection* connection) { return waiting_.insert(waiting_.begin(), connection); }
    void stop_waiting(Waiting::iterator at) { waiting_.erase(at); }

    /// False when the stop came first.
    Task<bool> take_body_bytes(size_t bytes, StopToken stop) {
        while (bytes > body_bytes_left_) {
            const Flag given_back = body_bytes_given_back_;
            co_await wait_any(given_back, stop);
            if (stop.requested()) {
                co_return false;
            }
        }
        body_bytes_left_ -= bytes;
        co_return true;
    }

    void give_back_body_bytes(size_t bytes) {
        body_bytes_left_ += bytes;
        std::exchange(body_bytes_given_back_, Flag()).set();
    }

private:
    ServerLimits limits_;
    size_t open_ = 0;
    Waiting waiting_;
    size_t body_bytes_left_;
    Flag body_bytes_given_back_;
};

class Connection {
public:
    /// Waits for its first request from now on, before it is served.
    Connection(tcp::socket socket, Handler handler, Admission admission, Connections& connections, StopToken stop)
        : socket_(std::move(socket)),
          handler_(std::move(handler)),
          admission_(std::move(admission)),
          connections_(connections),
          stop_(std::move(stop)),
          waiting_(connections_.start_waiting(this)) {
        ErrorCode ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    static Task<> serve(std::unique_ptr<Connection> connection) {
        for (bool kept_alive = false; co_await connection->exchange(kept_alive); kept_alive = true) {
        }
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    ~Connection() {
        if (!dropped_) {
            stop_waiting();
            connections_.closed();
        }
    }

    /// Makes room for another: the connection ends at once.
    void drop() {
        stop_waiting();
        dropped_ = true;
        close();
    }

private:
    void stop_waiting() {
        if (waiting_) {
            connections_.stop_waiting(*std::exchange(waiting_, std::nullopt));
        }
    }

    /// Serves one request. False when the connection is over.
    Task<bool> exchange(bool kept_alive) {
        if (kept_alive) {
            waiting_ = connections_.start_waiting(this);
        }
        auto head = co_await read_head(kept_alive);
        if (!head) {
            co_return co_await send_last({.status = head.error()}, {});
        }
        if (!*head) {
            co_return false;
        }
        if (auto refusal = admission_ ? admission_(**head) : std::nullopt) {
            waiting_ = connections_.refused(this);
            co_return co_await send_last(std::move(*refusal), {.head_only = (*head)->method == "HEAD"});
        }

        const size_t body_bytes = reader_.body_size_ahead();
        const Instant asked = now();
        if (!co_await connections_.take_body_bytes(body_bytes, stop_)) {
            co_return false;
        }
        const ScopeExit give_back([&] { connections_.give_back_body_bytes(body_bytes); });
        // The wait for room is the server's, not the client's.
        auto received = co_await read_request(request_deadline_ + (now() - asked));
        if (!received) {
            co_return co_await send_last({.status = received.error()}, {});
        }
        if (!*received) {
            co_return false;
        }
        auto& [request, framing] = **received;
        const bool too_large = !request.body;
        request.stop = stop_;
        const bool sent = co_await send(co_await answer(std::move(request)), framing);
        if (too_large) {
            co_await discard_input();
        }
        co_return sent ? framing.keep_alive : false;
    }

    /// Nothing when the client has gone, has taken too long, or the server is stopping. A connection that is kept
    /// alive may wait longer for its next request to begin, but no longer for the request to arrive.
    Task<Result<std::optional<Request>, Status>> read_head(bool kept_alive) {
        const OnStop interrupt(stop_, socket_.get_executor(), [this] { close(); });
        if (kept_alive && reader_.buffered() == 0 && !co_await receive_within(connections_.limits().idle_time)) {
            co_return std::nullopt;
        }
        request_deadline_ = now() + connections_.limits().request_time;
        TaskGroup watchers(socket_.get_executor());
        watchers.spawn("HTTP request time", close_at(request_deadline_, watchers.stop_token()));
        Result<std::optional<Request>, Status> head = std::nullopt;
        while (!stop_.requested()) {
            head = reader_.next_head();
            if (!head || *head || !co_await receive()) {
                break;
            }
        }
        if (head && *head) {
            stop_waiting();
        }
        co_await watchers.stop_and_join();
        co_return head;
    }

    /// False when the input has ended, or nothing came in time.
    Task<bool> receive_within(Duration limit) {
        TaskGroup watchers(socket_.get_executor());
        watchers.spawn("HTTP idle time", close_at(now() + limit, watchers.stop_token()));
        const bool received = co_await receive();
        co_await watchers.stop_and_join();
        co_return received;
    }

    Task<> close_at(Instant deadline, StopToken done) {
        if (co_await sleep_until(deadline, done)) {
            close();
        }
    }

    /// The rest of a request whose head has been admitted. Nothing when the client has gone, has not sent it all by
    /// the deadline, or the server is stopping.
    Task<Result<std::optional<ReceivedRequest>, Status>> read_request(Instant deadline) {
        const OnStop interrupt(stop_, socket_.get_executor(), [this] { close(); });
        TaskGroup watchers(socket_.get_executor());
        watchers.spawn("HTTP request time", close_at(deadline, watchers.stop_token()));
        Result<std::optional<ReceivedRequest>, Status> received = std::nullopt;
        if (reader_.take_continue()) {
            co_await write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        while (!stop_.requested()) {
            received = reader_.next();
            if (!received || *received || !co_await receive()) {
                break;
            }
        }
        co_await watchers.stop_and_join();
        if (stop_.requested()) {
            co_return std::nullopt;
        }
        co_return received;
    }

    /// False when the input has ended. Once a read has found the end, Asio waits for the socket to become readable
    /// before it reads again, and that never happens: the end has been told once.
    Task<bool> receive() {
        if (input_ended_) {
            co_return false;
        }
        const auto [error, size] = co_await socket_.async_read_some(asio::buffer(piece_), use_task);
        reader_.feed({piece_.data(), size});
        input_ended_ = error && error != asio::error::operation_aborted;
        co_return !error;
    }

    Task<Response> answer(Request request) {
        const std::string path = request.path;
        try {
            co_return co_await handler_(std::move(request));
        } catch (...) {
            logger.error("request handler failed", {{"path", excerpt(path)}, {"err", current_exception_error()}});
            co_return text(Status::internal_server_error, "internal error");
        }
    }

    /// The answer to a request that the connection cannot go on from. Always false: the connection ends.
    Task<bool> send_last(Response response, Framing framing) {
        co_await send(std::move(response), framing);
        co_await discard_input();
        co_return false;
    }

    Task<bool> send(Response response, Framing framing) {
        TaskGroup watchers(socket_.get_executor());
        watchers.spawn("HTTP parting time", cut_off_after(stop_, watchers.stop_token()));

        std::string head = status_line_and_headers(response);
        const auto length = response.stream ? response.stream->length : response.body.size();
        const bool chunked = !length && framing.may_chunk;
        if (chunked) {
            head += "transfer-encoding: chunked\r\n";
        } else if (length && response.status != Status::no_content) {
            head += fmt::format("content-length: {}\r\n", *length);
        }
        head += framing.keep_alive ? "\r\n" : "connection: close\r\n\r\n";

        bool sent = co_await write(framing.head_only || response.stream ? std::move(head) : head + response.body);
        if (sent && response.stream && !framing.head_only) {
            const StopSource over{stop_};
            watchers.spawn("HTTP disconnect watch", watch_for_disconnect(over, watchers.stop_token()));
            sent = co_await send_stream(*response.stream, chunked, over.token());
        }
        co_await watchers.stop_and_join();
        co_return sent;
    }

    Task<bool> send_stream(BodyStream& stream, bool chunked, StopToken over) {
        uint64_t total = 0;
        while (true) {
            auto piece = co_await next_piece(stream, over);
            if (!piece) {
                logger.warn("response body failed", {{"err", piece.error()}});
                co_return false;
            }
            if (!*piece) {
                co_return chunked ? co_await write("0\r\n\r\n") : total == stream.length;
            }
            std::string& bytes = **piece;
            total += bytes.size();
            if (total > stream.length.value_or(total)) {
                co_return false;
            }
            if (!bytes.empty() &&
                !co_await write(chunked ? fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes) : std::move(bytes))) {
                co_return false;
            }
        }
    }

    static Task<Result<std::optional<std::string>>> next_piece(BodyStream& stream, StopToken over) {
        try {
            co_return co_await stream.next(std::move(over));
        } catch (...) {
            co_return fail(current_exception_error());
        }
    }

    /// A body that is waiting for its next piece would not notice by itself that nobody is listening.
    Task<> watch_for_disconnect(StopSource over, StopToken done) {
        const OnStop interrupt(done, socket_.get_executor(), [this] {
            ErrorCode ignored;
            socket_.cancel(ignored);
        });
        while (!done.requested() && reader_.buffered() < max_request_head) {
            if (!co_await receive()) {
                over.request();
                co_return;
            }
        }
    }

    /// Keeps a client that does not read, or does not stop sending, from holding the connection.
    Task<> cut_off_after(std::optional<StopToken> start, StopToken done) {
        if (start) {
            co_await wait_any(*start, done);
        }
        if (co_await sleep_for(parting_time, done)) {
            close();
        }
    }

    /// Closing with input unread would reset the connection, and the client might never see its answer.
    Task<> discard_input() {
        TaskGroup watchers(socket_.get_executor());
        watchers.spawn("HTTP parting time", cut_off_after(std::nullopt, watchers.stop_token()));
        ErrorCode error;
        socket_.shutdown(tcp::socket::shutdown_send, error);
        while (!error) {
            error = std::get<0>(co_await socket_.async_read_some(asio::buffer(piece_), use_task));
        }
        co_await watchers.stop_and_join();
    }

    Task<bool> write(std::string bytes) {
        co_return !std::get<0>(co_await asio::async_write(socket_, asio::buffer(bytes), use_task));
    }

    void close() {
        ErrorCode ignored;
        socket_.close(ignored);
    }

    tcp::socket socket_;
    Handler handler_;
    Admission admission_;
    Connections& connections_;
    StopToken stop_;
    RequestReader reader_;
    std::optional<Connections::Waiting::iterator> waiting_;
    Instant request_deadline_;
    bool dropped_ = false;
    bool input_ended_ = false;
    std::array<char, read_size> piece_{};
};

bool Connections::make_room() {
    if (open_ >= limits_.connections) {
        if (waiting_.empty()) {
            return false;
        }
        waiting_.front()->drop();
        --open_;
    }
    ++open_;
    return true;
}

Result<Listener> listen_at(const Executor& executor, const tcp::endpoint& endpoint) {
    try {
        Listener listener(executor, endpoint.protocol());
        listener.set_option(Listener::reuse_address(true));
        listener.bind(endpoint);
        listener.listen(backlog);
        return listener;
    } catch (const boost::system::system_error& error) {
        return fail(error.code());
    }
}

} // namespace

Task<Result<std::vector<tcp::endpoint>>> resolve(std::string address) {
    const size_t colon = address.rfind(':');
    const auto port = colon == std::string::npos ? std::nullopt : parse_integer<uint16_t>(address.substr(colon + 1));
    if (!port) {
        co_return fail("invalid socket address");
    }
    std::string host = address.substr(0, colon);
    if (host.starts_with('[') && host.ends_with(']')) {
        host = host.substr(1, host.size() - 2);
    }
    ErrorCode error;
    if (const auto numeric = asio::ip::make_address(host, error); !error) {
        co_return std::vector{tcp::endpoint(numeric, *port)};
    }
    tcp::resolver resolver(co_await asio::this_coro::executor);
    co_return co_await run_blocking("resolving the host", [&]() -> Result<std::vector<tcp::endpoint>> {
        const auto found = resolver.resolve(host, std::to_string(*port), tcp::resolver::numeric_service, error);
        if (error) {
            return fail(error);
        }
        return std::vector<tcp::endpoint>(found.begin(), found.end());
    });
}

std::optional<std::string_view> reason_phrase(int status) {
    const auto known = beast::http::int_to_status(status);
    // Beast's table also names codes that servers made up for themselves, and that no standard registers.
    using enum beast::http::status;
    if (known == unknown || known == connection_closed_without_response || known == client_closed_request ||
        known == network_connect_timeout_error) {
        return std::nullopt;
    }
    return beast::http::obsolete_reason(known);
}

Response text(Status status, std::string body) {
    return {.status = status, .headers = {{"content-type", "text/plain; charset=utf-8"}}, .body = std::move(body)};
}

Task<Result<Listener>> listen(std::string address) {
    CO_TRY_ASSIGN(const auto endpoints, co_await resolve(std::move(address)));
    Error last("could not resolve to any address");
    for (const tcp::endpoint& endpoint : endpoints) {
        auto listener = listen_at(co_await asio::this_coro::executor, endpoint);
        if (listener) {
            co_return listener;
        }
        last = listener.error();
    }
    co_return fail(last);
}

std::string local_address(const Listener& listener) {
    const tcp::endpoint endpoint = listener.local_endpoint();
    const std::string host = endpoint.address().to_string();
    return fmt::format("{}:{}", endpoint.address().is_v6() ? '[' + host + ']' : host, endpoint.port());
}

Task<> serve(Listener listener, Handler handler, StopToken stop, Admission admission, ServerLimits limits) {
    const Executor executor = co_await asio::this_coro::executor;
    Connections open(limits);
    TaskGroup connections(executor);
    const auto close_listener = [&] {
        ErrorCode ignored;
        listener.close(ignored);
    };
    const OnStop interrupt(stop, executor, close_listener);
    // Whoever connects can cause both, as often as they like.
    ThrottledWarning no_room(logger, "no room for another connection: every one has a request in progress");
    ThrottledWarning accept_failed(logger, "accepting a connection failed");
    while (!stop.requested()) {
        auto [error, socket] = co_await listener.async_accept(executor, use_task);
        if (!error && open.make_room()) {
            connections.spawn("HTTP connection", Connection::serve(std::make_unique<Connection>(
                                                     std::move(socket), handler, admission, open, stop)));
        } else if (!error) {
            no_room.write({});
        } else if (!stop.requested() && error != asio::error::connection_aborted) {
            accept_failed.write({{"err", error}});
            co_await sleep_for(accept_retry_delay, stop);
        }
    }
    close_listener();
    co_await connections.join();
}

} // namespace tarnvel::http
