#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnvel {

/// A condition that holds or does not, for any thread to change and any task to wait for. Everything that
/// `wait_any` can wait for shows one as its `ready()`.
class Flag {
    struct State;

public:
    /// Keeps a callback registered.
    class [[nodiscard]] Listener {
    public:
        Listener() = default;
        Listener(Listener&&) = default;
        Listener& operator=(Listener&& other) noexcept;
        ~Listener();

    private:
        friend Flag;
        std::shared_ptr<State> state_;
        uint64_t id_ = 0;
    };

    /// Copies share one condition.
    Flag();

    void set() const;
    void clear() const;
    bool is_set() const;

    /// Calls back once: on the thread that next sets the flag, or at once if it is set. A call that has begun may
    /// outlast the listener, so the callback owns what it touches.
    Listener listen(std::function<void()> callback) const;

    const Flag& ready() const { return *this; }

    /// Blocks until every call that has begun, of any flag, has ended and released what it owns.
    static void finish_callbacks();

private:
    std::shared_ptr<State> state_;
};

} // namespace tarnvel
