#include "platform-client/client.h"

#include "base/http/url.h"

namespace tarnvel::platform {
namespace {

using Kind = PlatformClientError::Kind;

constexpr const char* user_agent = "tarnvel-platform-client/0.0.22";
constexpr size_t max_answer_bytes = 32 << 20;
/// A deadline measures progress: any request fails once nothing has moved for this long, so a platform that is slow
/// but keeps answering is waited for, and so is one that is busy storing what it was sent before it answers.
constexpr Duration silence_limit = 60s;
/// An answer that is not a file's bytes is small, and also fails once it has taken this long in all: a platform that
/// trickles it would otherwise hold a sign-in or an upload for as long as it liked.
constexpr Duration answer_deadline = 120s;
/// More than an error keeps, so that a token which straddles the cut is still recognised.
constexpr size_t refusal_bytes_read = 16 << 10;

std::unexpected<PlatformClientError> network_error(std::string cause) {
    return fail(PlatformClientError{Kind::Network, std::move(cause)});
}

/// The status has said what went wrong, so a body that breaks off changes nothing. It is a small answer, also after
/// a file's bytes have gone up.
Task<std::string> read_refusal(http::ResponseStream answer) {
    const Instant deadline = now() + answer_deadline;
    std::string body;
    while (body.size() < refusal_bytes_read) {
        const auto piece = co_await answer.read(deadline);
        if (!piece || !*piece) {
            break;
        }
        body += **piece;
    }
    co_return body;
}

} // namespace

PlatformRequest PlatformRequest::post(std::string path, const Json& body) {
    return {.method = "POST",
            .path = std::move(path),
            .headers = {{"Content-Type", "application/json"}},
            .body = body.dump()};
}

PlatformClient::PlatformClient(std::string_view base_url, std::optional<std::string> token)
    : base_url_(without_trailing_slashes(base_url)), token_(std::move(token)) {}

PlatformClient PlatformClient::bare(std::string_view base_url) {
    PlatformClient client(base_url);
    client.names_itself_ = false;
    return client;
}

Task<PlatformResult<>> PlatformClient::send(PlatformRequest request, StopToken stop) const {
    const Pace pace = std::holds_alternative<File>(request.body) ? Pace::Transfer : Pace::Answer;
    CO_TRY(co_await open(std::move(request), std::move(stop), pace));
    co_return success;
}

Task<PlatformResult<BytesAnswer>> PlatformClient::fetch_bytes(PlatformRequest request, StopToken stop) const {
    CO_TRY_ASSIGN(auto answer, co_await open(std::move(request), std::move(stop), Pace::Transfer));
    co_return BytesAnswer(std::move(answer));
}

Task<PlatformResult<std::optional<std::string>>> BytesAnswer::read(Instant deadline) {
    auto piece = co_await stream_.read(deadline);
    if (!piece) {
        co_return network_error(piece.error().reason);
    }
    co_return std::move(*piece);
}

Task<PlatformResult<std::string>> PlatformClient::read_answer(PlatformRequest request, StopToken stop) const {
    CO_TRY_ASSIGN(auto answer, co_await open(std::move(request), std::move(stop), Pace::Answer));
    auto body = co_await answer.read_all(max_answer_bytes);
    if (!body) {
        co_return network_error(body.error().reason);
    }
    co_return std::move(*body);
}

Task<PlatformResult<http::ResponseStream>> PlatformClient::open(PlatformRequest request, StopToken stop,
                                                                Pace pace) const {
    // Left to guess the scheme, the HTTP client would send the token in the clear.
    if (const std::string base = to_lower(base_url_); !base.starts_with("https://") && !base.starts_with("http://")) {
        co_return network_error("the platform URL must start with https:// or http://");
    }
    const std::string url = base_url_ + request.path;
    if (names_itself_) {
        request.headers.add("User-Agent", user_agent);
    }
    if (token_) {
        request.headers.add("Authorization", "Bearer " + *token_);
    }
    auto answer = co_await http::ResponseStream::open(
        {.method = std::move(request.method),
         .url = url,
         .headers = std::move(request.headers),
         .body = std::move(request.body),
         .follow_redirects = false,
         .stall_timeout = silence_limit,
         .total_timeout = pace == Pace::Answer ? std::optional(answer_deadline) : std::nullopt},
        std::move(stop));
    if (!answer) {
        co_return network_error(answer.error().reason);
    }
    // What the platform took is what it answers itself. A redirect would carry the request's body elsewhere, and a
    // success from there would have rows stamped that the platform never had: it fails as any other status does.
    if (!answer->head().is_success()) {
        const int status = answer->head().status;
        co_return fail(error_from_status(status, url, without_token(co_await read_refusal(std::move(*answer)))));
    }
    co_return std::move(*answer);
}

PlatformClientError PlatformClient::decode_error(std::string_view path, const JsonError& cause) const {
    return {.kind = Kind::Decode, .detail = without_token(cause.message()), .url = base_url_ + std::string(path)};
}

/// An answer may echo the request, and errors are logged and shown.
std::string PlatformClient::without_token(std::string_view text) const {
    return token_ && !token_->empty() ? replace_all(text, *token_, "[redacted]") : std::string(text);
}

std::string_view without_trailing_slashes(std::string_view base_url) {
    return base_url.substr(0, base_url.find_last_not_of('/') + 1);
}

PlatformResult<std::string> path_segment(std::string_view name, std::string_view id) {
    if (id.empty()) {
        return fail(PlatformClientError{Kind::BadRequest, fmt::format("{} must not be empty", name)});
    }
    if (id == "." || id == "..") {
        return fail(PlatformClientError{Kind::BadRequest, fmt::format("{} must not be \"{}\"", name, id)});
    }
    return http::percent_encode(id);
}

} // namespace tarnvel::platform
