#include "base/http/request_reader.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarnvel::http {
namespace {

namespace wire = boost::beast::http;
using ErrorCode = boost::system::error_code;
using Parser = wire::request_parser<wire::string_body>;

/// No chunked body ends in less, and Beast asserts that it is not shown a part of this.
constexpr std::string_view shortest_last_chunk = "0\r\n\r\n";

ReceivedRequest received_from(Parser::value_type message, bool with_body) {
    const std::string_view target = message.target();
    const auto [path, query] = split_once(target, '?').value_or(std::pair{target, ""});
    Request request{.method = message.method_string(), .path = std::string(path), .query = std::string(query)};
    for (const auto& field : message) {
        request.headers.add(field.name_string(), field.value());
    }
    if (with_body) {
        request.body = std::move(message.body());
    }
    const bool http_1_1 = message.version() >= 11;
    return {std::move(request),
            {.keep_alive = message.keep_alive() && http_1_1 && with_body,
             .may_chunk = http_1_1,
             .head_only = message.method() == wire::verb::head}};
}

} // namespace

class RequestReader::State {
public:
    State() { begin_request(); }

    Result<std::optional<ReceivedRequest>, Status> next() {
        const ErrorCode error = parse();
        if (error == wire::error::need_more) {
            return std::nullopt;
        }
        if (error && error != wire::error::body_limit) {
            return std::unexpected(error == wire::error::header_limit ? Status::header_fields_too_large
                                                                      : Status::bad_request);
        }
        ReceivedRequest received = received_from(parser_->release(), !error);
        begin_request();
        return received;
    }

    boost::beast::flat_buffer input;
    bool owes_continue = false;

private:
    void begin_request() {
        parser_.emplace();
        parser_->header_limit(max_request_head);
        // The limit is set once the head is read, so that the handler can still be asked about a body that is too
        // large.
        parser_->body_limit(std::numeric_limits<uint64_t>::max());
        head_size_ = 0;
        owes_continue = false;
    }

    ErrorCode parse() {
        ErrorCode error;
        while (!error && !parser_->is_done()) {
            error = parser_->is_header_done() ? read_body() : read_head();
        }
        // A chunk's size line and the trailer wait here until they are whole.
        const bool overlong = error == wire::error::need_more && input.size() > max_request_head;
        return overlong ? wire::error::header_limit : error;
    }

    ErrorCode read_head() {
        const size_t before = input.size();
        const ErrorCode error = put();
        // Beast's own limit is on each piece that it is shown.
        head_size_ += before - input.size();
        if (head_size_ > max_request_head) {
            return wire::error::header_limit;
        }
        if (error || !parser_->is_header_done()) {
            return error;
        }
        if (parser_->content_length().value_or(0) > max_request_body) {
            return wire::error::body_limit;
        }
        parser_->body_limit(max_request_body);
        owes_continue = equals_ignoring_case(parser_->get()[wire::field::expect], "100-continue");
        return {};
    }

    ErrorCode read_body() {
        const std::string_view waiting(static_cast<const char*>(input.data().data()), input.size());
        const bool unfinished_end = waiting.starts_with('0') && waiting.size() < shortest_last_chunk.size();
        return parser_->chunked() && unfinished_end ? wire::error::need_more : put();
    }

    ErrorCode put() {
        if (input.size() == 0) {
            return wire::error::need_more;
        }
        try {
            ErrorCode error;
            input.consume(parser_->put(input.data(), error));
            return error;
        } catch (const std::length_error&) {
            // Beast puts no limit on a trailer, and throws at a field that it cannot store.
            return wire::error::header_limit;
        }
    }

    std::optional<Parser> parser_;
    size_t head_size_ = 0;
};

RequestReader::RequestReader() : state_(std::make_unique<State>()) {}

RequestReader::~RequestReader() = default;

void RequestReader::feed(std::string_view bytes) {
    state_->input.commit(asio::buffer_copy(state_->input.prepare(bytes.size()), asio::buffer(bytes)));
}

size_t RequestReader::buffered() const {
    return state_->input.size();
}

Result<std::optional<ReceivedRequest>, Status> RequestReader::next() {
    return state_->next();
}

bool RequestReader::take_continue() {
    return std::exchange(state_->owes_continue, false);
}

} // namespace tarnvel::http
