#pragma once

#include "base/async/one_shot.h"
#include "base/describe.h"
#include "base/error.h"

/// The blocking pool: threads for what would hold up a strand, such as SQLite, files, name look-up and opening a
/// device. Threads start on demand and end when they have been idle for a while.
namespace tarnvel {

void submit_blocking(std::move_only_function<void()> job);

/// Waits for every submitted job to end. False when some are still running after `limit`.
bool drain_blocking_pool(Duration limit);

/// A job that returns a `Result` keeps its type; any other value is wrapped in one.
template <class Job, class Returned = std::invoke_result_t<Job>>
using BlockingResult = std::conditional_t<is_instance_of<Returned, std::expected>, Returned, Result<Returned>>;

/// Starts a job whose result can be raced. The job may outlive the caller, so it owns what it touches.
/// An exception that escapes it becomes an error with the message `what`.
template <class Job>
OneShot<BlockingResult<Job>> start_blocking(std::string what, Job job) {
    OneShot<BlockingResult<Job>> result;
    submit_blocking([result, what = std::move(what), owned = std::move(job)]() mutable {
        const auto run = [&]() -> BlockingResult<Job> {
            // What the job holds is released before its caller goes on.
            Job once = std::move(owned);
            try {
                if constexpr (std::is_void_v<std::invoke_result_t<Job>>) {
                    once();
                    return {};
                } else {
                    return once();
                }
            } catch (...) {
                return fail(current_exception_error().context(std::move(what)));
            }
        };
        result.send(run());
    });
    return result;
}

/// Runs a job to its end, so it may borrow from the coroutine that awaits it.
template <class Job>
Task<BlockingResult<Job>> run_blocking(std::string what, Job job) {
    const auto result = start_blocking(std::move(what), std::move(job));
    co_await wait_any(result);
    co_return *result.try_take();
}

} // namespace tarnvel
