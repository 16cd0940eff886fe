#pragma once

#include "base/async/mutex.h"
#include "daemon/sip/account_runtime.h"
#include "daemon/sip/account_status.h"

namespace tarnvel::daemon {

/// One account over time: its state, and the task that keeps a runtime going for it, replacing one that has lost
/// its server. Bring-ups and shutdowns take turns in the order they were asked for.
class Line {
public:
    Line(SipServices services, AccountId id, Executor control);

    /// Returns when the first attempt has ended. A failure of the network is no error: the line goes on trying.
    /// Whoever asks has read the account before, so an account that has since been deleted, or that is no longer
    /// whoever is signed in's, is left stopped.
    Task<Result<>> bring_up(AccountFingerprint fingerprint);
    /// Stops the runtime or the attempts to start one, and leaves the line with this status.
    Task<> shut_down(AccountStatus status = {});

    const AccountStatus& status() const { return status_; }
    /// Running, or trying to.
    bool is_up() const {
        return status_.state == AccountState::Connecting || status_.state == AccountState::Registered;
    }
    /// Whom the line was last started for.
    const Owner& owner() const { return owner_; }
    /// Null while the line is not registered, unless a call keeps the runtime that has lost its server.
    AccountRuntime* runtime() const { return runtime_.get(); }

private:
    /// Withdraws every bring-up that was asked for so far, running or waiting.
    void withdraw();
    /// Whether the account is still there, and in the scope of whoever is signed in.
    Task<Result<bool>> is_in_scope(StopToken withdrawn);
    Task<> supervise(AccountFingerprint fingerprint, OneShot<Result<>> first_attempt, StopToken stop);
    Task<> run_registered(std::unique_ptr<AccountRuntime> runtime, StopToken stop);
    void set_status(AccountStatus status);

    SipServices services_;
    AccountId id_;
    AccountStatus status_;
    Owner owner_;
    /// Of the latest bring-up, until that is withdrawn.
    std::optional<AccountFingerprint> wanted_;
    StopSource withdrawn_;
    AsyncMutex turn_;
    std::unique_ptr<AccountRuntime> runtime_;
    StopSource supervisor_stop_;
    TaskGroup supervisor_;
};

} // namespace tarnvel::daemon
