#pragma once

#include "base/async/one_shot.h"
#include "base/error.h"
#include "sip/message/status.h"

namespace tarnvel::daemon {

struct TransferOutcome {
    enum class Kind {
        Completed,
        /// The call is still up.
        Failed,
        /// The call ended, or the wait was stopped, before there was an outcome.
        Abandoned,
    };

    Kind kind;
    /// Of `Failed`.
    std::string error;
};

/// A transfer that the far end has accepted. It may outlive its call.
class PendingTransfer {
public:
    static constexpr auto outcome_limit = 60s;

    /// The slot gets the status of the final NOTIFY, and is closed when the call ends.
    PendingTransfer(std::string target, OneShot<sip::StatusCode> final_status)
        : target_(std::move(target)), final_status_(std::move(final_status)) {}

    const std::string& target() const { return target_; }

    /// Waits for the final NOTIFY, until `outcome_limit` after the acceptance. Asked once.
    Task<TransferOutcome> outcome(StopToken stop = {}) const { return outcome_of(*this, std::move(stop)); }

private:
    static Task<TransferOutcome> outcome_of(PendingTransfer transfer, StopToken stop);

    std::string target_;
    OneShot<sip::StatusCode> final_status_;
    Instant deadline_ = now() + outcome_limit;
};

/// Hands what a call's NOTIFYs report to the transfers that wait for it.
class TransferStatus {
public:
    /// Before the REFER is sent, because a NOTIFY may overtake its answer. Close the slot to stop waiting.
    OneShot<sip::StatusCode> subscribe();
    /// A provisional status, or one that nobody waits for, is dropped.
    void publish(sip::StatusCode status);
    /// The call has ended.
    void close();

    /// A transfer that was waited for has succeeded.
    bool completed() const { return completed_; }

private:
    std::vector<OneShot<sip::StatusCode>> waiting_;
    bool completed_ = false;
    bool closed_ = false;
};

} // namespace tarnvel::daemon
