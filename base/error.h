#pragma once

#include <fmt/format.h>

#include <concepts>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnvel {

/// Anything that can say what went wrong: an error code, or a component's own error type.
template <class E>
concept Explains = requires(const E& error) {
    { error.message() } -> std::convertible_to<std::string>;
};

/// A failure as a value: a message and the chain of causes beneath it. Formats as its outermost message.
class Error {
public:
    explicit Error(std::string message) : messages_{std::move(message)} {}

    template <Explains E>
    Error(const E& cause) : messages_{cause.message()} {
        if constexpr (std::convertible_to<E, std::error_code>) {
            code_ = cause;
        }
    }

    /// This error as the cause of a new outermost message.
    [[nodiscard]] Error context(std::string message) const;

    /// The outermost message alone.
    const std::string& message() const { return messages_.front(); }
    /// Every message on one line, outermost first, joined by ": ".
    std::string chain() const;
    /// The outermost message, then the causes on lines of their own under "Caused by:".
    std::string report() const;

    std::span<const std::string> messages() const { return messages_; }
    /// The operating-system error at the bottom of the chain, if that is what it is.
    std::error_code code() const { return code_; }

private:
    std::vector<std::string> messages_;
    std::error_code code_;
};

template <class T = void, class E = Error>
using Result = std::expected<T, E>;

/// `return fail("no such call {}", id);`
template <class... Args>
[[nodiscard]] std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

/// `return fail(error.context("reading the header"));`, also for a component's own error type.
template <Explains E>
[[nodiscard]] std::unexpected<E> fail(E error) {
    return std::unexpected(std::move(error));
}

/// The error that `errno` holds now.
Error os_error();
/// What the exception that is being handled says.
Error current_exception_error();

/// `co_return success;` ends a `Task<Result<>>`: Asio's coroutines cannot take `co_return {};`.
inline constexpr std::in_place_t success{};

/// The result, with a new outermost message if it is a failure.
template <class T, class E, class... Args>
[[nodiscard]] Result<T> with_context(Result<T, E> result, fmt::format_string<Args...> format, Args&&... args) {
    if (!result) {
        return fail(Error(result.error()).context(fmt::format(format, std::forward<Args>(args)...)));
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

} // namespace tarnvel

template <>
struct fmt::formatter<tarnvel::Error> : fmt::formatter<std::string_view> {
    auto format(const tarnvel::Error& error, auto& out) const {
        return formatter<std::string_view>::format(error.message(), out);
    }
};

/// Hand a failure to the caller: `TRY(write(file));`, `TRY_ASSIGN(auto text, read(file));`.
/// A coroutine uses the `CO_` forms.
#define TRY(...) TARNVEL_TRY(return, __VA_ARGS__)
#define CO_TRY(...) TARNVEL_TRY(co_return, __VA_ARGS__)
#define TRY_ASSIGN(target, ...) TARNVEL_TRY_ASSIGN(return, TARNVEL_JOIN(tried_, __COUNTER__), target, __VA_ARGS__)
#define CO_TRY_ASSIGN(target, ...) TARNVEL_TRY_ASSIGN(co_return, TARNVEL_JOIN(tried_, __COUNTER__), target, __VA_ARGS__)

#define TARNVEL_JOIN(a, b) TARNVEL_PASTE(a, b)
#define TARNVEL_PASTE(a, b) a##b
#define TARNVEL_TRY(leave, ...) TARNVEL_TRY_AS(leave, TARNVEL_JOIN(tried_, __COUNTER__), __VA_ARGS__)
#define TARNVEL_TRY_AS(leave, result, ...)                                                                             \
    do {                                                                                                               \
        if (auto result = (__VA_ARGS__); !result) {                                                                    \
            leave std::unexpected(std::move(result).error());                                                          \
        }                                                                                                              \
    } while (false)
#define TARNVEL_TRY_ASSIGN(leave, result, target, ...)                                                                 \
    auto result = (__VA_ARGS__);                                                                                       \
    if (!result) {                                                                                                     \
        leave std::unexpected(std::move(result).error());                                                              \
    }                                                                                                                  \
    target = std::move(*result)
