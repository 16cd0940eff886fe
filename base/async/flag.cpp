/*
 * Implements a shared condition whose setter runs the registered callbacks on its own thread,
 * outside the lock. Listening checks the flag and registers under the mutex that the setter also
 * takes, so a set cannot slip in between unnoticed. A process-wide count of setters still calling
 * back lets a thread wait until they are done.
 */
#include "base/async/flag.h"

#include "base/scope_exit.h"

#include <thread>

namespace tarnvel {
namespace {

std::atomic<size_t> threads_calling_back = 0;

} // namespace

struct Flag::State {
    std::atomic<bool> set = false;
    std::mutex mutex;
    uint64_t last_id = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
};

// The swap leaves the old registration in `other`, whose destructor removes it.
Flag::Listener& Flag::Listener::operator=(Listener&& other) noexcept {
    std::swap(state_, other.state_);
    std::swap(id_, other.id_);
    return *this;
}

Flag::Listener::~Listener() {
    if (!state_) {
        return;
    }
    // Destroyed after the lock is released: what it holds may own other listeners of this flag.
    std::function<void()> callback;
    const std::scoped_lock lock(state_->mutex);
    const auto entry = std::ranges::find(state_->callbacks, id_, [](const auto& candidate) { return candidate.first; });
    if (entry != state_->callbacks.end()) {
        callback = std::move(entry->second);
        state_->callbacks.erase(entry);
    }
}

Flag::Flag() : state_(std::make_shared<State>()) {}

void Flag::set() const {
    // Whoever sees the flag set may destroy this object at once.
    const auto state = state_;
    // Counted before the flag turns true, so whoever sees it set and then calls `finish_callbacks`
    // waits for this call too.
    ++threads_calling_back;
    // Declared before `due`, so the count drops only after the callbacks are destroyed.
    const ScopeExit leave([] { --threads_calling_back; });
    std::unique_lock lock(state->mutex);
    state->set = true;
    // Taking the whole list makes each callback run once; a listener that goes later finds no
    // entry to erase.
    const auto due = std::exchange(state->callbacks, {});
    lock.unlock();
    for (const auto& [id, callback] : due) {
        callback();
    }
}

void Flag::finish_callbacks() {
    while (threads_calling_back > 0) {
        std::this_thread::yield();
    }
}

void Flag::clear() const {
    state_->set = false;
}

bool Flag::is_set() const {
    return state_->set;
}

Flag::Listener Flag::listen(std::function<void()> callback) const {
    Listener listener;
    std::unique_lock lock(state_->mutex);
    if (state_->set) {
        // The callback may use this flag itself, which would deadlock under the lock.
        lock.unlock();
        callback();
    } else {
        listener.state_ = state_;
        listener.id_ = ++state_->last_id;
        state_->callbacks.emplace_back(listener.id_, std::move(callback));
    }
    return listener;
}

} // namespace tarnvel
