#pragma once

#include "base/http/server.h"
#include "base/json/codec.h"
#include "base/log.h"

namespace tarnvel::daemon {

using http::Response;
using http::Status;
using http::text;

inline constexpr Logger api_logger{"tarnvel_voice::api"};

/// An error answer: a status and one sentence of plain text.
struct Refusal {
    const std::string& message() const { return sentence; }

    Status status;
    std::string sentence;
};

/// What a handler ends with. A step that may refuse returns `Result<T, Refusal>`, so `CO_TRY` passes it on.
using Reply = Result<Response, Refusal>;

[[nodiscard]] std::unexpected<Refusal> refuse(Status status, std::string sentence);

Response json(const Json& body, Status status = Status::ok);
Response no_content();

/// Logs the warning, with the error's whole chain as `err`, and gives 500 with its outermost message.
[[nodiscard]] std::unexpected<Refusal> internal_error(const Error& error, std::string_view warning,
                                                      LogFields fields = {});

/// 500 with the error's outermost message, and nothing in the log.
template <class T>
Result<T, Refusal> or_500(Result<T> result) {
    if (!result) {
        return refuse(Status::internal_server_error, result.error().message());
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

/// `CO_TRY_ASSIGN(auto call, or_500(co_await state.db.get_call(id), "get_call failed", {{"id", id}}));`
template <class T>
Result<T, Refusal> or_500(Result<T> result, std::string_view warning, LogFields fields = {}) {
    if (!result) {
        return internal_error(result.error(), warning, fields);
    }
    return or_500(std::move(result));
}

} // namespace tarnvel::daemon
