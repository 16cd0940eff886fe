#pragma once

#include "base/error.h"

namespace tarnvel::asr {

struct AsrError {
    enum class Kind {
        /// The model or the speech library could not be found, loaded or run.
        Backend,
        SessionFinished,
    };

    std::string message() const {
        return kind == Kind::Backend ? "backend error: " + reason : "session already finished";
    }

    Kind kind;
    std::string reason;
};

template <class T = void>
using AsrResult = Result<T, AsrError>;

/// The result, with its whole chain of causes as a `Backend` error if it is a failure.
template <class T>
[[nodiscard]] AsrResult<T> or_backend_error(Result<T> result) {
    if (!result) {
        return fail(AsrError{AsrError::Kind::Backend, result.error().chain()});
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

} // namespace tarnvel::asr
