/*
 * Follows calls by folding bus events into a map on demand: a read first drains the subscription
 * through catch_up, then looks at the map. The fold_live_calls task drains it between reads, so
 * that events do not pile up while nobody asks. Both work on one State without a lock, so they
 * must not run at the same time.
 */
#include "daemon/live/live_calls.h"

#include "base/async/wait.h"

namespace tarnvel::daemon {

struct LiveCalls::State {
    const std::map<CallId, LiveCall>& catch_up() {
        while (const auto delivery = events.try_receive()) {
            std::visit([this](const auto& event) { fold(event); }, *delivery->event);
        }
        return calls;
    }

    void fold(const event::IncomingCall& event) { add(event, CallDirection::Inbound, event.from); }
    void fold(const event::OutgoingCall& event) { add(event, CallDirection::Outbound, event.to); }
    void fold(const event::CallRejected& event) { calls.erase(event.id); }
    // Lets std::visit compile for the event types not followed here; the exact overloads win over
    // this template.
    void fold(const auto&) {}

    void fold(const event::CallStateChanged& event) {
        if (event.state == CallState::Ended) {
            calls.erase(event.id);
        } else if (LiveCall* call = find(event.id); call && event.state == CallState::Active) {
            // The first answer time stays: Active at 10:00:00 and again at 10:00:05 leaves
            // 10:00:00. An id that was never announced is ignored.
            call->state = CallState::Active;
            call->answered_at = call->answered_at.value_or(event.at);
        }
    }

    void fold(const event::CallFlowAnswered& event) {
        if (LiveCall* call = find(event.id)) {
            call->flow_id = event.flow_id;
            call->flow_name = event.flow_name;
        }
    }

    void fold(const event::CallAudioStarted& event) {
        if (LiveCall* call = find(event.id)) {
            call->codec = event.codec;
        }
    }

    // Replaces the whole entry, so a second announcement of the same id goes back to Ringing and
    // drops the answer time, codec and flow.
    void add(const auto& event, CallDirection direction, const std::string& party) {
        calls[event.id] = {.id = event.id,
                           .account_id = event.account_id,
                           .direction = direction,
                           .party = party,
                           .started_at = event.at,
                           .owner_account_id = event.owner_account_id};
    }

    LiveCall* find(const CallId& id) {
        const auto found = calls.find(id);
        return found == calls.end() ? nullptr : &found->second;
    }

    // Stays the first member: make_shared passes the subscription as the only initializer, and
    // calls starts empty.
    EventSubscription events;
    std::map<CallId, LiveCall> calls;
};

LiveCalls::LiveCalls(const EventBus& bus)
    : state_(std::make_shared<State>(
          bus.subscribe_lossless(is_one_of<event::IncomingCall, event::OutgoingCall, event::CallStateChanged,
                                           event::CallRejected, event::CallFlowAnswered, event::CallAudioStarted>))) {}

// Takes calls by value, so the coroutine frame keeps the shared State alive.
Task<> LiveCalls::fold_live_calls(LiveCalls calls, StopToken stop) {
    while (!stop.requested() && !calls.state_->events.drained()) {
        co_await wait_any(calls.state_->events, stop);
        calls.state_->catch_up();
    }
}

bool LiveCalls::has_live_calls() const {
    return !state_->catch_up().empty();
}

std::vector<LiveCall> LiveCalls::list() const {
    std::vector<LiveCall> calls;
    for (const auto& [id, call] : state_->catch_up()) {
        calls.push_back(call);
    }
    // The map is ordered by id, not by time. Calls with equal start times come in no fixed order.
    std::ranges::sort(calls, {}, &LiveCall::started_at);
    return calls;
}

} // namespace tarnvel::daemon
