#pragma once

#include "daemon/sip/call.h"
#include "sip/registrar.h"

namespace tarnvel::daemon {

/// All that a runtime is started with. While it stays the same, so does the runtime.
struct AccountFingerprint {
    AccountFingerprint(const SipAccountSettings& account, std::string password);
    bool operator==(const AccountFingerprint&) const = default;

    sip::SipAccountConfig config;
    uint32_t register_expires;
    std::optional<uint32_t> keepalive_secs;
};

struct AccountDiagnostics {
    bool running = true;
    std::string local_addr;
    sip::SipTransport transport;
    std::string server_uri;
    std::string contact_uri;
    uint32_t configured_expires;
    std::optional<uint32_t> negotiated_expires;
    uint32_t keepalive_secs;
    std::optional<Timestamp> last_attempt_at;
    std::optional<Timestamp> last_success_at;
    std::optional<uint16_t> last_status;
    std::optional<std::string> last_error;
    std::string call_id;
    uint32_t cseq;
    uint64_t register_count;
    uint64_t failure_count;
};
BOOST_DESCRIBE_STRUCT(AccountDiagnostics, (),
                      (running, local_addr, transport, server_uri, contact_uri, configured_expires, negotiated_expires,
                       keepalive_secs, last_attempt_at, last_success_at, last_status, last_error, call_id, cseq,
                       register_count, failure_count))

struct StartFailure {
    std::string message() const { return error.chain(); }

    Error error;
    /// The network was at fault, so it is worth trying again.
    bool transient;
};

/// One registration of an account, on one socket, with the calls that go through it.
class AccountRuntime {
public:
    /// Gives a runtime whose first REGISTER has succeeded. Whoever gets one runs it and shuts it down.
    static Task<Result<std::unique_ptr<AccountRuntime>, StartFailure>>
    start(SipServices services, AccountId account_id, Owner owner, AccountFingerprint fingerprint, StopToken stop);

    AccountRuntime(SipServices services, AccountId account_id, Owner owner, std::shared_ptr<sip::SipEndpoint> endpoint,
                   const AccountFingerprint& fingerprint);

    /// Takes calls and keeps the registration alive. Returns at the stop, or when the server can no longer be reached
    /// and no call is left; `on_reachable` hears of each change in between.
    Task<> run(std::function<void(bool)> on_reachable, StopToken stop);
    /// Ends the calls, un-REGISTERs, and only then stops the endpoint. It waits only seconds for the server.
    Task<> shut_down();

    /// Announces the call before it returns.
    CallId dial(sip::Uri target, CallSetup setup);
    std::shared_ptr<Call> find_call(const CallId& id) const;
    bool has_calls() const { return !calls_.empty(); }

    const std::string& domain() const { return endpoint_->config().domain; }
    /// Whose account it is. Nobody else may call through it, or be called.
    const Owner& owner() const { return owner_; }
    AccountDiagnostics diagnostics() const;

private:
    Task<> take_incoming_calls(StopToken stop);
    std::shared_ptr<Call> add_call();
    Task<> run_call(std::shared_ptr<Call> call, Task<> life);

    SipServices services_;
    AccountId account_id_;
    Owner owner_;
    std::shared_ptr<sip::SipEndpoint> endpoint_;
    sip::Registrar registrar_;
    bool reachable_ = true;
    /// A call has gone, or `reachable_` has changed.
    Notify changed_;
    std::map<CallId, std::shared_ptr<Call>> calls_;
    /// A call's task outlasts its entry in `calls_`.
    TaskGroup call_tasks_;
};

} // namespace tarnvel::daemon
