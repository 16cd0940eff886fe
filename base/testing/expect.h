#pragma once

#include "base/error.h"

#include <optional>
#include <source_location>
#include <stdexcept>

namespace tarnvel::testing {

/// The value of a result that must have succeeded. Otherwise the test ends here, with the error and this line.
template <class T, class E>
T must(Result<T, E> result, std::source_location where = std::source_location::current()) {
    if (!result) {
        throw std::runtime_error(
            fmt::format("{}:{}: {}", where.file_name(), where.line(), Error(result.error()).chain()));
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

template <class T>
T must(std::optional<T> value, std::source_location where = std::source_location::current()) {
    if (!value) {
        throw std::runtime_error(fmt::format("{}:{}: no value", where.file_name(), where.line()));
    }
    return std::move(*value);
}

/// The whole chain of a result's error, or "(no error)".
template <class T, class E>
std::string error_of(const Result<T, E>& result) {
    return result ? "(no error)" : Error(result.error()).chain();
}

} // namespace tarnvel::testing
