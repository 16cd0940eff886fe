#pragma once

#include "base/async/task.h"

#include <boost/asio/io_context.hpp>

#include <string_view>
#include <thread>
#include <vector>

namespace tarnvel {

/// The threads that run tasks.
class Runtime {
public:
    /// The thread that calls `run` is one of them. Call audio has `media_threads` more to itself
    /// (`make_media_strand`). Throws when the system refuses a thread or a descriptor.
    explicit Runtime(unsigned threads, unsigned media_threads = 0);
    ~Runtime();

    /// Runs the task on a strand of its own, and returns when it has ended. Called once.
    template <class T>
    T run(Task<T> task) {
        std::optional<T> result;
        run(store(std::move(task), result));
        return std::move(*result);
    }
    void run(Task<> task);

private:
    template <class T>
    static Task<> store(Task<T> task, std::optional<T>& result) {
        result.emplace(co_await std::move(task));
    }

    asio::io_context context_;
    Executor keep_running_;
    std::vector<std::jthread> threads_;
};

/// A new strand on the same threads as `sibling`, and independent of it.
Executor make_strand(const Executor& sibling);

/// A new strand for a call's audio: on the next of the media threads of `sibling`'s runtime, where it has them, so
/// that no other strand's work can hold up a packet; else as `make_strand`.
Executor make_media_strand(const Executor& sibling);

/// Cut to the 15 bytes that Linux allows.
void name_this_thread(std::string_view name);

} // namespace tarnvel
