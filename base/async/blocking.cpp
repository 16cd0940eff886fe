#include "base/async/blocking.h"

#include "base/async/runtime.h"

#include <condition_variable>
#include <deque>
#include <thread>

namespace tarnvel {
namespace {

/// An HTTP transfer keeps its thread for as long as its peer takes, and hundreds of those must not hold up the
/// database.
constexpr size_t max_threads = 512;
constexpr Duration idle_limit = 10s;

class BlockingPool {
public:
    void submit(std::move_only_function<void()> job) {
        const std::scoped_lock lock(mutex_);
        if (unfinished_ >= threads_ && threads_ < max_threads) {
            try {
                std::thread([this] { work(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                // The system has no thread to spare; the job can wait for one of ours, if there is one.
                if (threads_ == 0) {
                    throw;
                }
            }
        }
        jobs_.push_back(std::move(job));
        ++unfinished_;
        submitted_.notify_one();
    }

    bool drain(Duration limit) {
        std::unique_lock lock(mutex_);
        return finished_.wait_for(lock, limit, [this] { return unfinished_ == 0; });
    }

private:
    void work() {
        name_this_thread("tarnvel-block");
        std::unique_lock lock(mutex_);
        while (submitted_.wait_for(lock, idle_limit, [this] { return !jobs_.empty(); })) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            if (--unfinished_ == 0) {
                finished_.notify_all();
            }
        }
        --threads_;
    }

    std::mutex mutex_;
    std::condition_variable submitted_;
    std::condition_variable finished_;
    std::deque<std::move_only_function<void()>> jobs_;
    size_t unfinished_ = 0;
    size_t threads_ = 0;
};

/// Never destroyed: its idle threads are still waiting on it when the process exits.
BlockingPool& pool() {
    static auto* const instance = new BlockingPool;
    return *instance;
}

} // namespace

void submit_blocking(std::move_only_function<void()> job) {
    pool().submit(std::move(job));
}

bool drain_blocking_pool(Duration limit) {
    return pool().drain(limit);
}

} // namespace tarnvel
