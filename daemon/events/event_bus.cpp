/*
 * Hands each published event to the inboxes of the live subscribers as one shared, immutable
 * object. The bus holds inboxes weakly, so dropping a subscription ends its deliveries. The bus
 * lock is taken before an inbox's lock, never after it.
 */
#include "daemon/events/event_bus.h"

#include "base/async/wait.h"

#include <deque>
#include <mutex>

namespace tarnvel::daemon {

struct EventSubscription::Inbox {
    Inbox(size_t most, bool (*filter)(const BusEvent&)) : limit(most), wants(filter) {}

    // The filter runs on the publishing thread under the bus lock, so it must be quick and must
    // not publish to the same bus.
    void deliver(const std::shared_ptr<const BusEvent>& event) {
        if (wants && !wants(*event)) {
            return;
        }
        const std::scoped_lock lock(mutex);
        // With a limit of 64, the 65th unread event pushes out the first and `missed` becomes 1.
        if (events.size() == limit) {
            events.pop_front();
            ++missed;
        }
        events.push_back(event);
        ready.set();
    }

    void close() {
        const std::scoped_lock lock(mutex);
        closed = true;
        ready.set();
    }

    const size_t limit;
    bool (*const wants)(const BusEvent&);
    std::mutex mutex;
    std::deque<std::shared_ptr<const BusEvent>> events;
    uint64_t missed = 0;
    bool closed = false;
    Flag ready;
};

std::optional<Delivery> EventSubscription::try_receive() {
    const std::scoped_lock lock(inbox_->mutex);
    // The gap lies before the events still queued, so it is reported first, and once.
    if (inbox_->missed > 0) {
        return Delivery{.missed = std::exchange(inbox_->missed, 0)};
    }
    if (inbox_->events.empty()) {
        return std::nullopt;
    }
    Delivery delivery{.event = std::move(inbox_->events.front())};
    inbox_->events.pop_front();
    // After closing, `ready` stays set, or a reader of the empty inbox would wait forever.
    if (inbox_->events.empty() && !inbox_->closed) {
        inbox_->ready.clear();
    }
    return delivery;
}

Task<std::optional<Delivery>> EventSubscription::receive(StopToken stop) {
    co_await wait_any(*this, stop);
    // A requested stop wins over waiting events, which stay in the inbox.
    co_return stop.requested() ? std::nullopt : try_receive();
}

bool EventSubscription::drained() const {
    const std::scoped_lock lock(inbox_->mutex);
    return inbox_->closed && inbox_->events.empty();
}

const Flag& EventSubscription::ready() const {
    return inbox_->ready;
}

struct EventBus::State {
    ~State() {
        for (const auto& subscriber : subscribers) {
            if (const auto inbox = subscriber.lock()) {
                inbox->close();
            }
        }
    }

    std::mutex mutex;
    std::vector<std::weak_ptr<EventSubscription::Inbox>> subscribers;
};

EventBus::EventBus() : state_(std::make_shared<State>()) {}

void EventBus::publish(BusEvent event) const {
    const auto shared = std::make_shared<const BusEvent>(std::move(event));
    // Held over the whole loop, so that concurrent publishers reach all inboxes in the same order.
    const std::scoped_lock lock(state_->mutex);
    for (const auto& subscriber : state_->subscribers) {
        if (const auto inbox = subscriber.lock()) {
            inbox->deliver(shared);
        }
    }
}

EventSubscription EventBus::subscribe() const {
    return add(capacity, nullptr);
}

EventSubscription EventBus::subscribe_lossless(bool (*wants)(const BusEvent&)) const {
    return add(std::numeric_limits<size_t>::max(), wants);
}

EventSubscription EventBus::add(size_t limit, bool (*wants)(const BusEvent&)) const {
    auto inbox = std::make_shared<EventSubscription::Inbox>(limit, wants);
    const std::scoped_lock lock(state_->mutex);
    // Inboxes of dropped subscriptions are cleared out here; publishing merely skips them.
    std::erase_if(state_->subscribers, [](const auto& subscriber) { return subscriber.expired(); });
    state_->subscribers.push_back(inbox);
    return EventSubscription(std::move(inbox));
}

} // namespace tarnvel::daemon
