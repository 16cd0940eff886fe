/*
 * Both forms of transfer run as a task in transfers_, and the caller waits only for the answer to
 * the referral. The task goes on from there: it follows the transfer to its outcome, publishes the
 * progress and, once the transfer has completed, ends this call and then the consultation call, if
 * there is one.
 */
#include "daemon/sip/call.h"

namespace tarnvel::daemon {

Task<Result<void, sip::InDialogError>> Call::transfer_to(sip::Uri target) {
    return request_transfer(signalling_->transfer_call(std::move(target)), {});
}

Task<Result<void, sip::InDialogError>> Call::transfer_to(std::shared_ptr<Call> consultation) {
    return request_transfer(signalling_->transfer_call_to(*consultation->signalling_), consultation);
}

Task<Result<void, sip::InDialogError>> Call::request_transfer(Task<Referral> refer, std::weak_ptr<Call> consultation) {
    const OneShot<Result<void, sip::InDialogError>> referred;
    transfers_.spawn("transfer", run_transfer(std::move(refer), referred, std::move(consultation)));
    // The group is waited for as well: should it end with nothing sent, there is no result to
    // take, and the caller gets the error below instead of waiting on.
    co_await wait_any(referred, transfers_);
    co_return referred.try_take().value_or(
        fail(sip::InDialogError{sip::InDialogError::Kind::Other, "the transfer was abandoned"}));
}

Task<> Call::run_transfer(Task<Referral> refer, OneShot<Result<void, sip::InDialogError>> referred,
                          std::weak_ptr<Call> consultation) {
    const auto pending = co_await std::move(refer);
    if (!pending) {
        referred.send(fail(pending.error()));
        co_return;
    }
    referred.send({});
    const bool completed = co_await follow_transfer(*pending);
    // Held weakly, so a transfer under way does not keep the consultation call alive. After a
    // failure that call goes on.
    if (const auto other = consultation.lock(); other && completed) {
        other->end(CallEndReason::TransferredLocal);
    }
}

Task<bool> Call::follow_transfer(PendingTransfer transfer) {
    const auto report = [&](TransferState state, std::optional<std::string> error = {}) {
        if (!is_ending()) {
            services_.bus.publish(event::CallTransferProgress{
                .id = id_, .state = state, .target = transfer.target(), .error = std::move(error)});
        }
    };
    report(TransferState::Referred);
    // The wait is cut short when this call begins to end. An outcome that is neither Failed nor
    // Completed is not reported and counts as not completed.
    const TransferOutcome outcome = co_await transfer.outcome(ending_.token());
    if (outcome.kind == TransferOutcome::Kind::Failed) {
        sip_logger.warn("transfer failed", {{"call_id", id_}, {"err", outcome.error}});
        report(TransferState::Failed, outcome.error);
    } else if (outcome.kind == TransferOutcome::Kind::Completed) {
        sip_logger.info("transfer completed", {{"call_id", id_}});
        // Published before end(), as report() says nothing once the call is ending.
        report(TransferState::Completed);
        end(CallEndReason::TransferredLocal);
    }
    co_return outcome.kind == TransferOutcome::Kind::Completed;
}

} // namespace tarnvel::daemon
