/*
 * Builds one record for each call out of the events on the bus. An incoming or outgoing call opens
 * an entry in pending_, later events fill it in, and the state change that ends the call removes
 * it. apply gives the finished record at that moment and nothing at any other. Events about a call
 * that was not announced are ignored.
 */
#include "daemon/db/calls_reducer.h"

#include "daemon/events/event_bus.h"

namespace tarnvel::daemon {
namespace {

// `answered` matters only for a local hangup, which is a rejection if nobody had answered. The
// other reasons settle the disposition alone.
CallDisposition disposition_for(CallEndReason reason, bool answered) {
    using enum CallEndReason;
    switch (reason) {
    case HangupLocal:
        return answered ? CallDisposition::Answered : CallDisposition::Rejected;
    case HangupRemote:
    case TransferredLocal:
    case ConnectionLost:
        return CallDisposition::Answered;
    case RejectedLocal:
    case RejectedRemote:
        return CallDisposition::Rejected;
    case Missed:
        return CallDisposition::Missed;
    case CancelledLocal:
        return CallDisposition::Cancelled;
    case Failed:
        return CallDisposition::Failed;
    }
    // Each reason returns above. A new one needs its own case, since getting here is undefined
    // behaviour.
    std::unreachable();
}

// Needs an end that has a reason, which change_state checks first.
CallRecord finished(CallRecord call, std::optional<Timestamp> answer_time, const event::CallStateChanged& end) {
    call.answer_at = answer_time.transform(to_rfc3339);
    call.end_at = to_rfc3339(end.at);
    // The duration runs from the answer, in whole milliseconds: 2.4567 seconds give 2456. It stays
    // absent for a call that was never answered, or whose end is stamped before its answer.
    if (answer_time && end.at >= *answer_time) {
        call.duration_ms = (end.at - *answer_time) / 1ms;
    }
    call.end_reason = *end.reason;
    // A call that a flow took counts as answered even if it never became active.
    call.disposition = disposition_for(call.end_reason, answer_time || call.flow_id);
    call.error = end.error;
    return call;
}

void fold(CallRecord& call, const event::CallFlowAnswered& answered) {
    call.flow_id = answered.flow_id;
    call.flow_name = answered.flow_name;
}

// The latest telling step wins: a recorded message followed by a hangup ends as HungUp. Other
// steps, and a ring that nobody answered, leave the outcome as it was.
void fold(CallRecord& call, const event::CallFlowStep& progress) {
    const FlowStepDetail& step = progress.step;
    if (const auto* ring = std::get_if<flow_step::Ring>(&step); ring && ring->answered) {
        call.flow_outcome = FlowOutcome::Answered;
    } else if (std::holds_alternative<flow_step::MessageRecorded>(step)) {
        call.flow_outcome = FlowOutcome::MessageLeft;
    } else if (const auto* transfer = std::get_if<flow_step::Transferred>(&step)) {
        call.flow_outcome = FlowOutcome::Transferred;
        // A target that is already known is kept here, while a completed transfer event replaces
        // it.
        call.transfer_target = call.transfer_target.value_or(transfer->target);
    } else if (std::holds_alternative<flow_step::HungUp>(step)) {
        call.flow_outcome = FlowOutcome::HungUp;
    }
}

void fold(CallRecord& call, const event::CallAudioStarted& audio) {
    call.codec = audio.codec;
}

void fold(CallRecord& call, const event::CallTransferProgress& transfer) {
    if (transfer.state == TransferState::Completed) {
        call.transfer_target = transfer.target;
    }
}

// True for an event that has a fold overload. Adding an overload above this point is enough for
// both wants and apply to take up the event, as long as it has an `id` to find the call by.
template <class Kind>
concept Folded = requires(CallRecord& call, const Kind& event) { fold(call, event); };

} // namespace

// The three events named here are those that apply handles without fold, so the two lists have to
// match.
bool CallsReducer::wants(const BusEvent& event) {
    return is_one_of<event::IncomingCall, event::OutgoingCall, event::CallStateChanged>(event) ||
           std::visit([]<class Kind>(const Kind&) { return Folded<Kind>; }, event);
}

void CallsReducer::announce(const auto& call, CallDirection direction, std::string party) {
    // Replaces any entry under the same id, along with its answer time. The account and the owner
    // are fixed here, and no later event changes them.
    pending_[call.id] = {.record = {.id = call.id,
                                    .account_id = call.account_id,
                                    .direction = direction,
                                    .party = std::move(party),
                                    .ring_at = to_rfc3339(call.at),
                                    .owner_account_id = call.owner_account_id}};
}

std::optional<CallRecord> CallsReducer::apply(const BusEvent& event) {
    std::optional<CallRecord> ended;
    // Overload resolution picks the handler: an exact event type first, then the constrained
    // template, and the empty one for the rest.
    std::visit(Overloaded{
                   [&](const event::IncomingCall& call) { announce(call, CallDirection::Inbound, call.from); },
                   [&](const event::OutgoingCall& call) { announce(call, CallDirection::Outbound, call.to); },
                   [&](const event::CallStateChanged& change) { ended = change_state(change); },
                   [&]<Folded Kind>(const Kind& news) {
                       if (const auto call = pending_.find(news.id); call != pending_.end()) {
                           fold(call->second.record, news);
                       }
                   },
                   []<class Kind>(const Kind&) {},
               },
               event);
    return ended;
}

// Any state other than Ringing and Active ends the call.
std::optional<CallRecord> CallsReducer::change_state(const event::CallStateChanged& change) {
    const auto found = pending_.find(change.id);
    if (found == pending_.end() || change.state == CallState::Ringing) {
        return std::nullopt;
    }
    if (change.state == CallState::Active) {
        found->second.answer_time = change.at;
        return std::nullopt;
    }
    // The entry is taken out before the reason is looked at. An end without a reason therefore
    // drops the call without a record, and a repeated end finds no entry and gives no second
    // record.
    PendingCall call = std::move(pending_.extract(found).mapped());
    if (!change.reason) {
        return std::nullopt;
    }
    return finished(std::move(call.record), call.answer_time, change);
}

} // namespace tarnvel::daemon
