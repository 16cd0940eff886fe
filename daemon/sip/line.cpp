/*
 * Keeps an account registered through a supervisor task that starts a runtime, runs it until it
 * ends, and tries again after a growing wait. `bring_up` and `shut_down` replace or stop that task
 * while they hold `turn_`, so there is at most one. `withdraw` works without the lock, because the
 * holder may be waiting for the very attempt that has to be stopped. Changes of state go through
 * `set_status`, which publishes them.
 */
#include "daemon/sip/line.h"

#include "base/crypto.h"
#include "base/scope_exit.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration first_retry = 1s;
constexpr Duration longest_retry = 30s;

/// Up to a quarter less, so that lines which lost one server do not all come back at once.
Duration with_jitter(Duration wait) {
    // The byte is at most 255, so the cut is at most 255/1024: a wait of 4s ends up between about
    // 3s and 4s.
    return wait - wait * random_integer<uint8_t>() / 1024;
}

} // namespace

Line::Line(SipServices services, AccountId id, Executor control)
    : services_(std::move(services)), id_(id), supervisor_(std::move(control)) {}

Task<Result<>> Line::bring_up(AccountFingerprint fingerprint) {
    // The same fingerprint again leaves an earlier bring-up alone. A different one, such as after
    // a new password, cancels it before queueing behind it.
    if (wanted_ != fingerprint) {
        withdraw();
        wanted_ = fingerprint;
    }
    // Taken before the wait for the turn. `withdraw` puts a fresh source in place, so a token
    // taken later would miss a withdrawal made during that wait.
    const StopToken withdrawn = withdrawn_.token();
    const auto turn = co_await turn_.lock();
    // A runtime that has lost its server is kept while it has calls, but not once its supervisor
    // was told to stop or another owner has signed in.
    const bool keep = runtime_ && !supervisor_stop_.requested() &&
                      (status_.state == AccountState::Registered || runtime_->has_calls()) &&
                      owner_ == services_.platform.platform_account_id();
    if (keep || withdrawn.requested()) {
        co_return success;
    }
    supervisor_stop_.request();
    // The old supervisor reads `owner_` and sets `runtime_`, so it must be gone before either is
    // used for the next one.
    co_await supervisor_.join();

    const auto in_scope = co_await is_in_scope(withdrawn);
    if (!in_scope) {
        set_status({AccountState::Failed, in_scope.error().message()});
        co_return fail(in_scope.error());
    }
    if (!*in_scope) {
        set_status({});
        co_return success;
    }
    owner_ = services_.platform.platform_account_id();
    set_status({AccountState::Connecting});
    // Linked to `withdrawn`, so a withdrawal stops the supervisor too, while a request on this
    // source alone leaves the bring-up standing.
    supervisor_stop_ = StopSource{withdrawn};
    const OneShot<Result<>> first_attempt;
    supervisor_.spawn("SIP account", supervise(std::move(fingerprint), first_attempt, supervisor_stop_.token()));
    // The channel closes empty if the supervisor is stopped before an attempt has a result, and
    // that counts as success.
    co_return (co_await first_attempt.take()).value_or(Result<>());
}

Task<Result<bool>> Line::is_in_scope(StopToken withdrawn) {
    const Owner scope = services_.platform.platform_account_id();
    const auto account = co_await services_.db.get_account_scoped(id_, scope);
    if (!account) {
        co_return fail(account.error());
    }
    // A deletion withdraws the line only after its row has gone, and a sign-in or out changes the scope at once.
    co_return account->has_value() && !withdrawn.requested() && services_.platform.platform_account_id() == scope;
}

Task<> Line::shut_down(AccountStatus status) {
    // Comes before the lock, since a bring-up keeps its turn until its first attempt ends. It also
    // stops the supervisor, so that the `join` below can finish.
    withdraw();
    const auto turn = co_await turn_.lock();
    co_await supervisor_.join();
    set_status(std::move(status));
}

void Line::withdraw() {
    wanted_.reset();
    std::exchange(withdrawn_, {}).request();
}

Task<> Line::supervise(AccountFingerprint fingerprint, OneShot<Result<>> first_attempt, StopToken stop) {
    // Covers each way out, even a loop that is never entered, so `bring_up` does not wait for a
    // result that will not come.
    const ScopeExit release([&] { first_attempt.close(); });
    // While the server stays unreachable the waits are 1, 2, 4, 8, 16 and then 30 seconds, before
    // jitter. A runtime that did start sets them back to 1.
    for (Duration retry = first_retry; !stop.requested(); retry = std::min(2 * retry, longest_retry)) {
        auto runtime = co_await AccountRuntime::start(services_, id_, owner_, fingerprint, stop);
        if (runtime) {
            first_attempt.send({});
            co_await run_registered(std::move(*runtime), stop);
            retry = first_retry;
        } else if (stop.requested()) {
            co_return;
        } else if (runtime.error().transient) {
            sip_logger.warn("SIP account unreachable — will reconnect",
                            {{"account_id", id_}, {"err", runtime.error()}});
            first_attempt.send({});
        } else {
            sip_logger.warn("SIP account failed", {{"account_id", id_}, {"err", runtime.error()}});
            set_status({AccountState::Failed, runtime.error().message()});
            first_attempt.send(fail(runtime.error().error));
            co_return;
        }
        co_await sleep_for(with_jitter(retry), stop);
    }
}

Task<> Line::run_registered(std::unique_ptr<AccountRuntime> runtime, StopToken stop) {
    const auto show = [this](bool reachable) {
        set_status({reachable ? AccountState::Registered : AccountState::Connecting});
    };
    runtime_ = std::move(runtime);
    show(true);
    co_await runtime_->run(show, stop);

    // From here on no call can be dialled through it.
    const auto leaving = std::move(runtime_);
    co_await leaving->shut_down();
    // Without a stop the supervisor is about to try again, so the status stays as the runtime left
    // it.
    if (stop.requested()) {
        set_status({AccountState::Stopped});
    }
}

void Line::set_status(AccountStatus status) {
    // Repeated reports of the same status are neither logged nor published.
    if (status == status_) {
        return;
    }
    status_ = std::move(status);
    sip_logger.info("account state changed", {{"account_id", id_}, {"state", status_.state}});
    services_.bus.publish(
        event::AccountStateChanged{.account_id = id_, .state = status_.state, .error = status_.error});
}

} // namespace tarnvel::daemon
