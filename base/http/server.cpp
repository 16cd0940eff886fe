#include "base/http/server.h"

#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/http/request_reader.h"
#include "base/log.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/status.hpp>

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

class Connection {
public:
    static Task<> serve(tcp::socket socket, Handler handler, StopToken stop) {
        Connection connection(std::move(socket), std::move(handler), std::move(stop));
        while (co_await connection.exchange()) {
        }
    }

private:
    Connection(tcp::socket socket, Handler handler, StopToken stop)
        : socket_(std::move(socket)), handler_(std::move(handler)), stop_(std::move(stop)) {
        ErrorCode ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    /// Serves one request. False when the connection is over.
    Task<bool> exchange() {
        auto received = co_await read_request();
        if (!received) {
            co_await send({.status = received.error()}, {});
            co_await discard_input();
            co_return false;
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

    /// Nothing when the client has gone or the server is stopping.
    Task<Result<std::optional<ReceivedRequest>, Status>> read_request() {
        const OnStop interrupt(stop_, socket_.get_executor(), [this] { close(); });
        while (!stop_.requested()) {
            if (auto received = reader_.next(); !received || *received) {
                co_return received;
            }
            if (reader_.take_continue()) {
                co_await write("HTTP/1.1 100 Continue\r\n\r\n");
            }
            if (!co_await receive()) {
                break;
            }
        }
        co_return std::nullopt;
    }

    /// False when the input has ended.
    Task<bool> receive() {
        const auto [error, size] = co_await socket_.async_read_some(asio::buffer(piece_), use_task);
        reader_.feed({piece_.data(), size});
        co_return !error;
    }

    Task<Response> answer(Request request) {
        const std::string path = request.path;
        try {
            co_return co_await handler_(std::move(request));
        } catch (...) {
            logger.error("request handler failed", {{"path", path}, {"err", current_exception_error()}});
            co_return text(Status::internal_server_error, "internal error");
        }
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
    StopToken stop_;
    RequestReader reader_;
    std::array<char, read_size> piece_{};
};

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

Task<> serve(Listener listener, Handler handler, StopToken stop) {
    const Executor executor = co_await asio::this_coro::executor;
    TaskGroup connections(executor);
    const auto close_listener = [&] {
        ErrorCode ignored;
        listener.close(ignored);
    };
    const OnStop interrupt(stop, executor, close_listener);
    while (!stop.requested()) {
        auto [error, socket] = co_await listener.async_accept(executor, use_task);
        if (!error) {
            connections.spawn("HTTP connection", Connection::serve(std::move(socket), handler, stop));
        } else if (!stop.requested() && error != asio::error::connection_aborted) {
            logger.warn("accepting a connection failed", {{"err", error}});
            co_await sleep_for(accept_retry_delay, stop);
        }
    }
    close_listener();
    co_await connections.join();
}

} // namespace tarnvel::http
