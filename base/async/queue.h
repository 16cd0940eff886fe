#pragma once

#include "base/async/wait.h"

#include <deque>
#include <limits>

namespace tarnvel {

enum class PushResult { Pushed, Full, Closed };

/// A first-in, first-out queue between any tasks and threads. Copies share one queue. Closing it refuses new items
/// and loses none: what it holds is still popped.
template <class T>
class Queue {
public:
    explicit Queue(size_t capacity = std::numeric_limits<size_t>::max()) : state_(std::make_shared<State>(capacity)) {
        state_->has_room.set();
    }

    PushResult try_push(T item) const { return offer(item); }

    /// Waits for room. False when the queue was closed or the stop requested first.
    Task<bool> push(T item, StopToken stop = {}) const { return push_to(*this, std::move(item), std::move(stop)); }

    std::optional<T> try_pop() const {
        const std::scoped_lock lock(state_->mutex);
        if (state_->items.empty()) {
            return std::nullopt;
        }
        std::optional<T> item(std::move(state_->items.front()));
        state_->items.pop_front();
        if (state_->items.empty() && !state_->closed) {
            state_->ready.clear();
        }
        if (!state_->has_room.is_set()) {
            state_->has_room.set();
        }
        return item;
    }

    /// Nothing once the queue is drained or the stop requested.
    Task<std::optional<T>> pop(StopToken stop = {}) const { return pop_from(*this, std::move(stop)); }

    /// For a thread of its own. Nothing once the queue is drained.
    std::optional<T> pop_blocking() const {
        while (!drained()) {
            if (auto item = try_pop()) {
                return item;
            }
            block_until_any(*this);
        }
        return std::nullopt;
    }

    void close() const {
        const auto state = state_;
        const std::scoped_lock lock(state->mutex);
        state->closed = true;
        state->ready.set();
        state->has_room.set();
    }

    /// Closed, and every item popped.
    bool drained() const {
        const std::scoped_lock lock(state_->mutex);
        return state_->closed && state_->items.empty();
    }

    size_t size() const {
        const std::scoped_lock lock(state_->mutex);
        return state_->items.size();
    }

    /// Holds an item, or is closed.
    const Flag& ready() const { return state_->ready; }
    /// Would take an item, or is closed.
    const Flag& has_room() const { return state_->has_room; }

private:
    struct State {
        explicit State(size_t limit) : capacity(limit) {}

        const size_t capacity;
        std::mutex mutex;
        std::deque<T> items;
        bool closed = false;
        Flag ready;
        Flag has_room;
    };

    /// Moves from the item only when it is pushed.
    PushResult offer(T& item) const {
        const auto state = state_;
        const std::scoped_lock lock(state->mutex);
        if (state->closed) {
            return PushResult::Closed;
        }
        if (state->items.size() >= state->capacity) {
            return PushResult::Full;
        }
        state->items.push_back(std::move(item));
        if (state->items.size() == state->capacity) {
            state->has_room.clear();
        }
        state->ready.set();
        return PushResult::Pushed;
    }

    static Task<bool> push_to(Queue queue, T item, StopToken stop) {
        while (!stop.requested()) {
            if (const PushResult result = queue.offer(item); result != PushResult::Full) {
                co_return result == PushResult::Pushed;
            }
            co_await wait_any(queue.has_room(), stop);
        }
        co_return false;
    }

    static Task<std::optional<T>> pop_from(Queue queue, StopToken stop) {
        while (!queue.drained() && !stop.requested()) {
            co_await wait_any(queue, stop);
            if (auto item = stop.requested() ? std::nullopt : queue.try_pop()) {
                co_return item;
            }
        }
        co_return std::nullopt;
    }

    std::shared_ptr<State> state_;
};

} // namespace tarnvel
