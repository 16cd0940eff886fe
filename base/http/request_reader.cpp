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

/// The fields of a head that Beast has found well formed, with their values as they were sent: Beast drops the
/// blanks after a value, and a guard must see those. A folded line is refused, as RFC 9112 section 5.2 allows, and
/// so is a second Host, as section 3.2 requires: a guard that read one could pass on a request meant for another.
Result<Headers, Status> sent_fields(std::string_view head) {
    Headers headers;
    bool has_host = false;
    bool request_line = true;
    for (std::string_view line : split(head, '\n')) {
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (std::exchange(request_line, false) || line.empty()) {
            continue;
        }
        const auto field = split_once(line, ':');
        if (!field || line.starts_with(' ') || line.starts_with('\t')) {
            return std::unexpected(Status::bad_request);
        }
        if (equals_ignoring_case(field->first, "Host") && std::exchange(has_host, true)) {
            return std::unexpected(Status::bad_request);
        }
        std::string_view value = field->second;
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        headers.add(std::string(field->first), std::string(value));
    }
    return headers;
}

} // namespace

class RequestReader::State {
public:
    State() { begin_request(); }

    Result<std::optional<Request>, Status> next_head() {
        TRY_ASSIGN(const bool ready, read_head_once());
        return ready ? head_ : std::nullopt;
    }

    /// False while more bytes are needed.
    Result<bool, Status> read_head_once() {
        if (!head_) {
            const ErrorCode error = parse(true);
            if (error == wire::error::need_more) {
                return false;
            }
            if (error && error != wire::error::body_limit) {
                return std::unexpected(error == wire::error::header_limit ? Status::header_fields_too_large
                                                                          : Status::bad_request);
            }
            too_large_ = error == wire::error::body_limit;
            const auto& message = parser_->get();
            const std::string_view target = message.target();
            const auto [path, query] = split_once(target, '?').value_or(std::pair{target, ""});
            TRY_ASSIGN(Headers headers, sent_fields(head_bytes_));
            head_ = Request{.method = message.method_string(),
                            .path = std::string(path),
                            .query = std::string(query),
                            .headers = std::move(headers)};
        }
        return true;
    }

    size_t body_size_ahead() const {
        if (too_large_ || !parser_->is_header_done()) {
            return 0;
        }
        return parser_->chunked() ? max_request_body : parser_->content_length().value_or(0);
    }

    Result<std::optional<ReceivedRequest>, Status> next() {
        TRY_ASSIGN(const bool ready, read_head_once());
        if (!ready) {
            return std::nullopt;
        }
        if (!too_large_) {
            const ErrorCode error = parse(false);
            if (error == wire::error::need_more) {
                return std::nullopt;
            }
            if (error && error != wire::error::body_limit) {
                return std::unexpected(error == wire::error::header_limit ? Status::header_fields_too_large
                                                                          : Status::bad_request);
            }
            too_large_ = error == wire::error::body_limit;
        }
        const auto& message = parser_->get();
        const bool http_1_1 = message.version() >= 11;
        ReceivedRequest received{std::move(*head_),
                                 {.keep_alive = message.keep_alive() && http_1_1 && !too_large_,
                                  .may_chunk = http_1_1,
                                  .head_only = message.method() == wire::verb::head}};
        if (!too_large_) {
            received.request.body = std::move(parser_->release().body());
        }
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
        head_bytes_.clear();
        head_.reset();
        too_large_ = false;
        owes_continue = false;
    }

    ErrorCode parse(bool head_only) {
        ErrorCode error;
        while (!error && !parser_->is_done() && !(head_only && parser_->is_header_done())) {
            error = parser_->is_header_done() ? read_body() : read_head();
        }
        // A chunk's size line and the trailer wait here until they are whole.
        const bool overlong = error == wire::error::need_more && input.size() > max_request_head;
        return overlong ? wire::error::header_limit : error;
    }

    ErrorCode read_head() {
        const size_t before = input.size();
        const ErrorCode error = put(true);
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
        return parser_->chunked() && unfinished_end ? wire::error::need_more : put(false);
    }

    ErrorCode put(bool of_head) {
        if (input.size() == 0) {
            return wire::error::need_more;
        }
        try {
            ErrorCode error;
            const size_t used = parser_->put(input.data(), error);
            if (of_head) {
                head_bytes_.append(static_cast<const char*>(input.data().data()), used);
            }
            input.consume(used);
            return error;
        } catch (const std::length_error&) {
            // Beast puts no limit on a trailer, and throws at a field that it cannot store.
            return wire::error::header_limit;
        }
    }

    std::optional<Parser> parser_;
    size_t head_size_ = 0;
    std::string head_bytes_;
    std::optional<Request> head_;
    bool too_large_ = false;
};

RequestReader::RequestReader() : state_(std::make_unique<State>()) {}

RequestReader::~RequestReader() = default;

void RequestReader::feed(std::string_view bytes) {
    state_->input.commit(asio::buffer_copy(state_->input.prepare(bytes.size()), asio::buffer(bytes)));
}

size_t RequestReader::buffered() const {
    return state_->input.size();
}

Result<std::optional<Request>, Status> RequestReader::next_head() {
    return state_->next_head();
}

size_t RequestReader::body_size_ahead() const {
    return state_->body_size_ahead();
}

Result<std::optional<ReceivedRequest>, Status> RequestReader::next() {
    return state_->next();
}

bool RequestReader::take_continue() {
    return std::exchange(state_->owes_continue, false);
}

} // namespace tarnvel::http
