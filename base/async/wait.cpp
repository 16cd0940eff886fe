/*
 * Suspends a coroutine, or blocks a thread, until one of several flags is set or a deadline
 * passes. Both paths register one wake-up with every flag, and leaving the scope drops the
 * listeners. A return does not say which source was ready, so callers ask the sources themselves.
 */
#include "base/async/wait.h"

#include <boost/asio/post.hpp>

#include <condition_variable>

namespace tarnvel {
namespace {

/// Resumes one suspended task, however many sources call.
class Waker {
public:
    template <class Handler>
    explicit Waker(Handler handler)
        : resume_([waiting = std::move(handler)]() mutable { asio::post(std::move(waiting)); }) {}

    void wake() {
        // The exchange picks one winner among the calling threads, so `resume_` needs no lock.
        if (!woken_.exchange(true)) {
            // Emptied as it is called, so wakers still held by other flags or the alarm keep no
            // handler.
            std::exchange(resume_, nullptr)();
        }
    }

private:
    std::atomic<bool> woken_ = false;
    std::move_only_function<void()> resume_;
};

} // namespace

Task<> WaitSet::wait(WaitSet set) {
    if (std::ranges::any_of(set.flags_, &Flag::is_set) || (set.deadline_ != never && now() >= set.deadline_)) {
        co_return co_await yield();
    }
    // Kept in the coroutine frame, so the registrations last through the suspension.
    std::vector<Flag::Listener> listeners;
    listeners.reserve(set.flags_.size());
    Clock::Alarm alarm;
    // The strand is ours until this returns, so an early wake-up cannot resume the task under it.
    const auto suspend = [&](auto handler) {
        // Read before the handler is moved into the waker.
        const Executor executor = asio::get_associated_executor(handler);
        const auto wake = [waker = std::make_shared<Waker>(std::move(handler))] { waker->wake(); };
        for (const Flag& flag : set.flags_) {
            listeners.push_back(flag.listen(wake));
        }
        if (set.deadline_ != never) {
            alarm = Clock::current().set_alarm(executor, set.deadline_, wake);
        }
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(suspend, asio::use_awaitable);
}

void WaitSet::block() const {
    struct Sleeper {
        std::mutex mutex;
        std::condition_variable changed;
        bool woken = false;
    };
    // Shared with the callbacks, since one that has begun may still run after this returns.
    const auto sleeper = std::make_shared<Sleeper>();
    std::vector<Flag::Listener> listeners;
    listeners.reserve(flags_.size());
    for (const Flag& flag : flags_) {
        listeners.push_back(flag.listen([sleeper] {
            const std::scoped_lock lock(sleeper->mutex);
            sleeper->woken = true;
            sleeper->changed.notify_one();
        }));
    }
    std::unique_lock lock(sleeper->mutex);
    // Catches a wake-up that came before the wait began, as when a flag was already set.
    const auto woken = [&] { return sleeper->woken; };
    if (deadline_ == never) {
        sleeper->changed.wait(lock, woken);
    } else {
        // A deadline two seconds past gives minus two seconds, and the wait ends at once.
        sleeper->changed.wait_for(lock, deadline_ - now(), woken);
    }
}

Task<bool> sleep_until(Instant deadline, StopToken stop) {
    co_await wait_any(stop, deadline);
    // A stop counts even when the deadline has passed as well.
    co_return !stop.requested();
}

Task<bool> sleep_for(Duration duration, StopToken stop) {
    // The deadline is fixed at the call, not when the task is first awaited.
    return sleep_until(now() + duration, std::move(stop));
}

} // namespace tarnvel
