#pragma once

#include "base/describe.h"
#include "base/error.h"

namespace tarnvel::platform {

/// Why a request to the platform, or a browser sign-in, failed. It never holds the bearer token.
struct PlatformClientError {
    enum class Kind { Unauthorized, Http, Network, Decode, StateMismatch, Cancelled, Timeout, BadRequest, Io };
    BOOST_DESCRIBE_NESTED_ENUM(Kind, Unauthorized, Http, Network, Decode, StateMismatch, Cancelled, Timeout, BadRequest,
                               Io)

    std::string message() const;
    /// The kind with its fields: `Http { status: 500, url: "...", body: "..." }`.
    std::string diagnostic() const;
    bool is_unauthorized() const { return kind == Kind::Unauthorized; }

    Kind kind;
    /// The start of the answer's body for `Unauthorized` and `Http`, otherwise the cause.
    std::string detail;
    std::string url;
    int status = 0;
};

template <class T = void>
using PlatformResult = Result<T, PlatformClientError>;

/// The error for an answer outside 2xx. Keeps the first 500 bytes of the body.
PlatformClientError error_from_status(int status, std::string url, std::string_view body);

} // namespace tarnvel::platform
