/*
 * Carries the final status of a SIP transfer from a call's NOTIFYs to the coroutine that waits for
 * it. Both sides hold the same one-shot slot: `subscribe` keeps one handle in `waiting_`, and
 * `outcome_of` waits on the other. `publish` fills the slots, and `close` ends them without a
 * status.
 */
#include "daemon/call_audio/transfer.h"

namespace tarnvel::daemon {

Task<TransferOutcome> PendingTransfer::outcome_of(PendingTransfer transfer, StopToken stop) {
    using enum TransferOutcome::Kind;
    const auto& slot = transfer.final_status_;
    co_await wait_any(slot, stop, transfer.deadline_);
    // Read before the slot is closed, to record what ended the wait. A status found below still
    // wins over the deadline.
    const bool timed_out = !slot.ready().is_set() && !stop.requested();
    slot.close();
    if (const auto status = slot.try_take()) {
        co_return sip::is_success(*status) ? TransferOutcome{Completed}
                                           : TransferOutcome{Failed, "transfer failed: " + sip::status_text(*status)};
    }
    co_return timed_out ? TransferOutcome{Failed, "transfer timed out with no final NOTIFY"}
                        : TransferOutcome{Abandoned};
}

OneShot<sip::StatusCode> TransferStatus::subscribe() {
    const OneShot<sip::StatusCode> slot;
    if (closed_) {
        slot.close();
    } else {
        waiting_.push_back(slot);
    }
    return slot;
}

void TransferStatus::publish(sip::StatusCode status) {
    if (sip::is_provisional(status)) {
        return;
    }
    // The list is emptied first, so a slot is sent one final status at most: after a 200, a later
    // 500 finds nobody.
    for (const auto& slot : std::exchange(waiting_, {})) {
        if (slot.send(status) && sip::is_success(status)) {
            completed_ = true;
        }
    }
}

void TransferStatus::close() {
    closed_ = true;
    for (const auto& slot : std::exchange(waiting_, {})) {
        slot.close();
    }
}

} // namespace tarnvel::daemon
