#pragma once

#include "daemon/sip/account_status.h"
#include "daemon/sip/services.h"

namespace tarnvel::daemon {

class AccountRuntime;
class Call;
class Line;

/// Call control: every account's line, and through them every call. Lives on the control strand; copies share it.
class SipManager {
public:
    /// Starts nothing.
    SipManager(SipServices services, Executor control);

    /// Keeps a registered runtime whose connection settings and password are unchanged, and otherwise starts a new
    /// one. When the network is at fault that goes on in the background and is no error.
    Task<Result<>> bring_up_account(SipAccountSettings account, std::string password) const;
    /// The same with the password of the secret store; without one the account has failed.
    Task<> start_account_with_saved_password(SipAccountSettings account) const;

    /// Ends the account's calls, un-REGISTERs, and leaves it stopped.
    Task<> shutdown_sip_runtime(AccountId id) const;
    /// The same for an account that has gone for good.
    Task<> forget_account(AccountId id) const;
    Task<> stop_all_runtimes() const;
    /// Stops, side by side, every line that was started for someone other than `scope`.
    Task<> stop_lines_outside(Owner scope) const;
    /// Stops all runtimes, and lets none start again.
    Task<> shutdown() const;

    AccountStatus account_state(const AccountId& id) const;
    /// Null unless the account is running, for whoever is signed in now. Valid until the caller next waits.
    AccountRuntime* find_runtime(const AccountId& id) const;
    /// Null when there is no such call on a line of whoever is signed in.
    std::shared_ptr<Call> find_call(const CallId& id) const;

    const SipServices& services() const;

private:
    struct State;

    std::shared_ptr<Line> line(const AccountId& id) const;

    std::shared_ptr<State> state_;
};

} // namespace tarnvel::daemon
