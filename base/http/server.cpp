#include "base/http/server.h"

#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/log.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarnvel::http {
namespace {

namespace beast = boost::beast;
using asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Parser = beast::http::request_parser<beast::http::string_body>;

constexpr Logger logger{"tarnvel_base::http"};

constexpr int backlog = 128;
constexpr uint32_t max_head = 64 * 1024;
/// How long a client gets to take the last of its answer before the connection is cut.
constexpr Duration parting_time = 1s;

std::string status_line_and_headers(const Response& response) {
    const auto status = beast::http::int_to_status(std::to_underlying(response.status));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", std::to_underlying(response.status),
                                   std::string_view(beast::http::obsolete_reason(status)));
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
    /// What the request line decides about the answer's form.
    struct Framing {
        bool keep_alive = false;
        bool may_chunk = false;
        bool head_only = false;
    };

    Connection(tcp::socket socket, Handler handler, StopToken stop)
        : socket_(std::move(socket)), handler_(std::move(handler)), stop_(std::move(stop)) {
        ErrorCode ignored;
        socket_.set_option(tcp::no_delay(true), ignored);
    }

    /// Serves one request. False when the connection is over.
    Task<bool> exchange() {
        Parser parser;
        parser.header_limit(max_head);
        // The limit is set once the head is read, so that the handler can still be asked about a body that is too
        // large.
        parser.body_limit(std::numeric_limits<uint64_t>::max());
        const ErrorCode error = co_await read_request(parser);
        const bool too_large = error == beast::http::error::body_limit;
        if (error && !too_large) {
            co_await refuse(error);
            co_return false;
        }

        auto& message = parser.get();
        const std::string_view target = message.target();
        const auto [path, query] = split_once(target, '?').value_or(std::pair{target, ""});
        Request request{
            .method = message.method_string(), .path = std::string(path), .query = std::string(query), .stop = stop_};
        for (const auto& field : message) {
            request.headers.add(field.name_string(), field.value());
        }
        if (!too_large) {
            request.body = std::move(message.body());
        }
        const Framing framing{.keep_alive = message.keep_alive() && message.version() >= 11 && !too_large,
                              .may_chunk = message.version() >= 11,
                              .head_only = request.method == "HEAD"};

        const bool sent = co_await send(co_await answer(std::move(request)), framing);
        if (too_large) {
            co_await discard_input();
        }
        co_return sent&& framing.keep_alive;
    }

    Task<ErrorCode> read_request(Parser& parser) {
        const OnStop interrupt(stop_, socket_.get_executor(), [this] { close(); });
        if (stop_.requested()) {
            co_return asio::error::operation_aborted;
        }
        if (const auto [error, size] = co_await beast::http::async_read_header(socket_, buffer_, parser, use_task);
            error) {
            co_return error;
        }
        if (parser.content_length().value_or(0) > max_request_body) {
            co_return beast::http::error::body_limit;
        }
        if (parser.is_done()) {
            co_return ErrorCode();
        }
        parser.body_limit(max_request_body);
        if (equals_ignoring_case(parser.get()[beast::http::field::expect], "100-continue")) {
            co_await write("HTTP/1.1 100 Continue\r\n\r\n");
        }
        co_return std::get<0>(co_await beast::http::async_read(socket_, buffer_, parser, use_task));
    }

    Task<> refuse(ErrorCode error) {
        const bool malformed = error.category() == ErrorCode(beast::http::error::bad_method).category() &&
                               error != beast::http::error::end_of_stream;
        if (malformed) {
            const bool long_head = error == beast::http::error::header_limit;
            co_await send({.status = long_head ? Status::header_fields_too_large : Status::bad_request}, {});
            co_await discard_input();
        }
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
        while (!done.requested() && buffer_.size() < max_head) {
            const auto [error, size] = co_await socket_.async_read_some(buffer_.prepare(1024), use_task);
            buffer_.commit(size);
            if (error) {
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
        buffer_.clear();
        while (!error) {
            error = std::get<0>(co_await socket_.async_read_some(buffer_.prepare(max_head), use_task));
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
    beast::flat_buffer buffer_{4 * max_head};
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
    if (known == beast::http::status::unknown) {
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
            co_await sleep_for(1s, stop);
        }
    }
    close_listener();
    co_await connections.join();
}

} // namespace tarnvel::http
