#pragma once

#include "base/async/stop.h"
#include "daemon/events/bus_event.h"

#include <memory>

namespace tarnvel::daemon {

/// What a subscriber receives: an event, or word of the events it has missed.
struct Delivery {
    /// Null when the subscriber has fallen behind.
    std::shared_ptr<const BusEvent> event;
    uint64_t missed = 0;

    /// Whether the entity has changed, or may have among the events that were missed.
    bool may_have_changed(DataEntity entity) const { return !event || announces_change(*event, entity); }
};

/// One subscriber's end of the bus. It sees what is published after it was made, so make it before spawning the
/// task that reads it.
class EventSubscription {
public:
    std::optional<Delivery> try_receive();
    /// Nothing once the stop is requested, or the bus has closed and everything was received.
    Task<std::optional<Delivery>> receive(StopToken stop = {});

    /// The bus has closed and everything was received.
    bool drained() const;
    /// There is something to receive, or the bus has closed.
    const Flag& ready() const;

private:
    friend class EventBus;
    struct Inbox;

    explicit EventSubscription(std::shared_ptr<Inbox> inbox) : inbox_(std::move(inbox)) {}

    std::shared_ptr<Inbox> inbox_;
};

/// Carries every event to every subscriber, in one order. Any thread may publish, and never waits for a subscriber.
/// Copies share one bus, which closes when the last of them goes.
class EventBus {
public:
    static constexpr size_t capacity = 64;

    EventBus();

    void publish(BusEvent event) const;
    void publish_change(DataEntity entity) const { publish(event::DataChanged{entity}); }

    /// A subscriber that falls more than `capacity` events behind loses the oldest, and is told how many.
    EventSubscription subscribe() const;
    /// Loses none of the events that `wants` accepts, however far it falls behind. For followers that must not
    /// miss one and are sure to keep reading.
    EventSubscription subscribe_lossless(bool (*wants)(const BusEvent&)) const;

private:
    struct State;

    EventSubscription add(size_t limit, bool (*wants)(const BusEvent&)) const;

    std::shared_ptr<State> state_;
};

/// A filter for `subscribe_lossless`.
template <class... Kinds>
bool is_one_of(const BusEvent& event) {
    return (std::holds_alternative<Kinds>(event) || ...);
}

} // namespace tarnvel::daemon
