#pragma once

// Asio 1.81 uses std::exchange without including its header.
#include <utility>

// clang-format off
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
// clang-format on

#include <optional>

namespace tarnvel {

namespace asio = boost::asio;

/// Always a strand: the tasks that share one never run at the same time.
using Executor = asio::any_io_executor;

/// A coroutine that starts when it is awaited or spawned.
///
/// It takes its parameters by value and is never a capturing lambda, unless the caller plainly outlives it. It is
/// never cancelled either: it is handed a `StopToken` and ends by itself, so its clean-up may wait.
template <class T = void>
using Task = asio::awaitable<T>;

/// Completion token for Asio's operations: `auto [error, size] = co_await socket.async_receive(buffer, use_task);`
inline constexpr asio::as_tuple_t<asio::use_awaitable_t<>> use_task{asio::use_awaitable};

/// Lets the strand's other tasks run.
inline Task<> yield() {
    return asio::post(asio::use_awaitable);
}

/// Runs the task on another strand and comes back with its result.
template <class T>
Task<T> run_on(Executor executor, Task<T> task) {
    // Asio enters an idle strand without leaving the present one. Yielding after each change keeps the work of one
    // from holding up the other.
    if constexpr (std::is_void_v<T>) {
        const auto there = [](Task<> inner) -> Task<> {
            co_await yield();
            co_await std::move(inner);
        };
        co_await asio::co_spawn(executor, there(std::move(task)), asio::use_awaitable);
        co_await yield();
    } else {
        std::optional<T> result;
        const auto store = [](Task<T> inner, std::optional<T>& slot) -> Task<> {
            slot.emplace(co_await std::move(inner));
        };
        co_await run_on(std::move(executor), store(std::move(task), result));
        co_return std::move(*result);
    }
}

} // namespace tarnvel
