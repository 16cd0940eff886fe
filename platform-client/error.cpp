/*
 * Builds the platform client's errors from HTTP statuses and renders them in two forms. `message`
 * is a sentence for people, while `diagnostic` shows the kind with its fields. Both choose by
 * `kind`, which decides what `detail` means and whether `url` and `status` count.
 */
#include "platform-client/error.h"

namespace tarnvel::platform {
namespace {

constexpr size_t kept_body_bytes = 500;

} // namespace

std::string PlatformClientError::message() const {
    // There is no default, so a compiler can warn when a new kind has no text. A value outside the
    // enum would reach `std::unreachable`, which is undefined behaviour.
    switch (kind) {
    case Kind::Unauthorized:
        return fmt::format("unauthorized (401) from {}: {}", url, detail);
    case Kind::Http:
        return fmt::format("HTTP {} from {}: {}", status, url, detail);
    case Kind::Network:
        return "network error: " + detail;
    case Kind::Decode:
        return fmt::format("decoding response from {}: {}", url, detail);
    case Kind::StateMismatch:
        return "sign-in state mismatch";
    case Kind::Cancelled:
        return "sign-in cancelled: " + detail;
    case Kind::Timeout:
        return "sign-in timed out";
    case Kind::BadRequest:
        return "bad request: " + detail;
    case Kind::Io:
        return "io: " + detail;
    }
    std::unreachable();
}

std::string PlatformClientError::diagnostic() const {
    using tarnvel::diagnostic;
    switch (kind) {
    case Kind::Unauthorized:
        return fmt::format("Unauthorized {{ url: {}, body: {} }}", diagnostic(url), diagnostic(detail));
    case Kind::Http:
        return fmt::format("Http {{ status: {}, url: {}, body: {} }}", status, diagnostic(url), diagnostic(detail));
    case Kind::Decode:
        return fmt::format("Decode {{ url: {}, source: {} }}", diagnostic(url), diagnostic(detail));
    default:
        return detail.empty() ? diagnostic(kind) : fmt::format("{}({})", diagnostic(kind), diagnostic(detail));
    }
}

// A 403 or an unfollowed redirect becomes `Http` too; only 401 is `Unauthorized`. The token must
// be out of `body` before the call, as the cut could leave half of it, which no search would find.
PlatformClientError error_from_status(int status, std::string url, std::string_view body) {
    return {.kind = status == 401 ? PlatformClientError::Kind::Unauthorized : PlatformClientError::Kind::Http,
            .detail = std::string(first_bytes(to_valid_utf8(body), kept_body_bytes)),
            .url = std::move(url),
            .status = status};
}

} // namespace tarnvel::platform
