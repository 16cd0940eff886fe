#pragma once

#include "base/async/wait.h"

namespace tarnvel {

/// Hands one value from any task or thread to another. Copies share one slot.
template <class T>
class OneShot {
public:
    /// False when a value was sent before or the slot is closed.
    bool send(T value) const { return settle(std::move(value)); }

    /// Gives up, from either end: later sends fail. A value that was already sent can still be taken.
    void close() const { settle(std::nullopt); }

    std::optional<T> try_take() const {
        const std::scoped_lock lock(state_->mutex);
        std::optional<T> value = std::move(state_->value);
        state_->value.reset();
        return value;
    }

    /// Nothing when the slot was closed, or the stop requested before a value came.
    Task<std::optional<T>> take(StopToken stop = {}) const { return take_from(*this, std::move(stop)); }

    /// Sent or closed.
    const Flag& ready() const { return state_->settled; }

private:
    struct State {
        std::mutex mutex;
        std::optional<T> value;
        Flag settled;
    };

    bool settle(std::optional<T> value) const {
        const auto state = state_;
        const std::scoped_lock lock(state->mutex);
        if (state->settled.is_set()) {
            return false;
        }
        if (value) {
            state->value.emplace(std::move(*value));
        }
        state->settled.set();
        return true;
    }

    static Task<std::optional<T>> take_from(OneShot slot, StopToken stop) {
        co_await wait_any(slot, stop);
        co_return slot.try_take();
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace tarnvel
