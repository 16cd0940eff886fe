/*
 * Keeps one account registered and owns the calls on its line. start() gives a runtime only after
 * a successful REGISTER; run() then serves the line until it is stopped or the server is lost, and
 * shut_down() takes it apart. Both directions of call go through add_call() and run_call(), which
 * keep `calls_` and wake run() when a call has gone. The stop token of `call_tasks_` is handed to
 * each call, so stopping that group is what ends the calls.
 */
#include "daemon/sip/account_runtime.h"

namespace tarnvel::daemon {
namespace {

/// How long the un-REGISTER waits for the answers to the last BYEs and CANCELs.
constexpr Duration farewell_time = 2s;
/// How long a server that has died can hold up a shutdown. It leaves each last request a few retransmissions.
constexpr Duration shutdown_limit = 6s;
/// Far more than a line carries in earnest. A flood of INVITEs must not use up the memory and the descriptors.
constexpr size_t max_calls = 500;

} // namespace

// Two fingerprints are equal only if each value copied here is, so a setting that is left out can
// change without a difference showing. Any transport but Tcp is taken as Udp.
AccountFingerprint::AccountFingerprint(const SipAccountSettings& account, std::string password)
    : config{.username = account.username,
             .password = std::move(password),
             .domain = account.domain,
             .auth_username = account.auth_username,
             .server = account.server,
             .port = account.port,
             .transport = account.transport == SipTransport::Tcp ? sip::SipTransport::Tcp : sip::SipTransport::Udp},
      register_expires(account.register_expires),
      keepalive_secs(account.keepalive_secs) {}

Task<Result<std::unique_ptr<AccountRuntime>, StartFailure>> AccountRuntime::start(SipServices services,
                                                                                  AccountId account_id, Owner owner,
                                                                                  AccountFingerprint fingerprint,
                                                                                  StopToken stop) {
    // The stop ends the look-up, but must not end an endpoint that still has to say goodbye.
    const StopSource abandon;
    auto link = stop.ready().listen([abandon] { abandon.request(); });
    const auto endpoint = co_await sip::SipEndpoint::create(fingerprint.config, services.user_agent, abandon.token());
    // Unties the endpoint from the stop once the look-up is over: the un-REGISTER below is sent
    // after a stop and needs a working endpoint.
    link = {};
    if (!endpoint) {
        co_return fail(StartFailure{Error("SipEndpoint::new failed: " + endpoint.error().chain()), true});
    }

    auto runtime =
        std::make_unique<AccountRuntime>(std::move(services), account_id, std::move(owner), *endpoint, fingerprint);
    if (const auto registered = co_await runtime->registrar_.register_configured(stop); !registered) {
        // The server may have taken the REGISTER that the stop cut short, and its binding must not outlive us.
        TaskGroup farewell((*endpoint)->executor());
        if (stop.requested()) {
            farewell.spawn("un-REGISTER", runtime->registrar_.unregister());
            co_await wait_any(farewell, farewell_time);
        }
        // The endpoint is shut down before the join, so a server that has not answered within
        // `farewell_time` does not put off the shutdown.
        co_await (*endpoint)->shut_down();
        co_await farewell.join();
        co_return fail(StartFailure{registered.error(), registered.error().is_transient()});
    }
    co_return runtime;
}

AccountRuntime::AccountRuntime(SipServices services, AccountId account_id, Owner owner,
                               std::shared_ptr<sip::SipEndpoint> endpoint, const AccountFingerprint& fingerprint)
    : services_(std::move(services)),
      account_id_(account_id),
      owner_(std::move(owner)),
      endpoint_(std::move(endpoint)),
      registrar_(endpoint_, fingerprint.register_expires, fingerprint.keepalive_secs),
      call_tasks_(endpoint_->executor()) {}

Task<> AccountRuntime::run(std::function<void(bool)> on_reachable, StopToken stop) {
    const auto on_keepalive = [&](const sip::RegisterResult& result) {
        // A server that refuses has still answered.
        const bool reachable = result || !result.error().is_transient();
        // The exchange stores the new state and gives the old one, so only changes are reported.
        // From the initial true, the results true, false, false, true make two reports: false,
        // then true.
        if (std::exchange(reachable_, reachable) != reachable) {
            on_reachable(reachable);
            changed_.notify();
        }
    };
    TaskGroup tasks(endpoint_->executor());
    tasks.spawn("keep-alive", registrar_.keepalive_loop(tasks.stop_token(), on_keepalive));
    tasks.spawn("inbound listener", take_incoming_calls(tasks.stop_token()));
    // A lost server does not end the run while a call is left. With `reachable_` false and one
    // call in the map, the loop goes on until run_call() erases that call and notifies.
    while (!stop.requested() && (reachable_ || has_calls())) {
        co_await wait_any(stop, changed_);
        changed_.consume();
    }
    // The keep-alive callback refers to this coroutine's parameters, so its task must have ended
    // before the coroutine returns.
    co_await tasks.stop_and_join();
}

Task<> AccountRuntime::shut_down() {
    // One deadline covers both waits below. If the calls use up their 2 s, the un-REGISTER has 4 s
    // left of the 6.
    const Instant deadline = now() + shutdown_limit;
    // The calls see this as the stop of their line and end themselves, each with its own BYE or
    // refusal.
    call_tasks_.request_stop();
    co_await wait_any(call_tasks_, farewell_time);
    // A server out of reach would only let the un-REGISTER run into the deadline.
    if (reachable_) {
        call_tasks_.spawn("un-REGISTER", registrar_.unregister());
        co_await wait_any(call_tasks_, deadline);
    }
    co_await endpoint_->shut_down();
    co_await call_tasks_.join();
}

CallId AccountRuntime::dial(sip::Uri target, CallSetup setup) {
    const auto call = add_call();
    call->announce_outbound(target);
    call_tasks_.spawn("outbound call",
                      run_call(call, call->run_outbound_dial(endpoint_, std::move(target), std::move(setup))));
    // The call is already in `calls_`, so the caller can look it up by this id while it is still
    // being dialled.
    return call->id();
}

Task<> AccountRuntime::take_incoming_calls(StopToken stop) {
    while (auto incoming = co_await endpoint_->next_incoming_call(stop)) {
        // Calls in both directions count, ringing ones too. With 500 in the map, the next INVITE
        // gets a busy answer and creates no Call.
        if (calls_.size() >= max_calls) {
            sip_logger.debug("too many calls on the line — refusing one", {{"account_id", account_id_}});
            incoming->respond(sip::status::busy_here);
            continue;
        }
        // Until the line has stopped for another user's sign-in, that user must not hear its calls.
        if (owner_ != services_.platform.platform_account_id()) {
            incoming->respond(sip::status::temporarily_unavailable);
            continue;
        }
        const auto call = add_call();
        call_tasks_.spawn("inbound call", run_call(call, call->handle_inbound_invite(std::move(*incoming))));
    }
}

std::shared_ptr<Call> AccountRuntime::add_call() {
    auto call = std::make_shared<Call>(services_, account_id_, call_tasks_.executor(), call_tasks_.stop_token());
    calls_.emplace(call->id(), call);
    return call;
}

Task<> AccountRuntime::run_call(std::shared_ptr<Call> call, Task<> life) {
    // The entry is erased before the notification, because run() then asks has_calls(). The
    // pointer held here keeps the call alive through linger(), when the map no longer does.
    co_await call->run(std::move(life));
    calls_.erase(call->id());
    changed_.notify();
    co_await call->linger();
}

// Gives null for an unknown id and for a call whose run() is over, even if its BYE is still under
// way.
std::shared_ptr<Call> AccountRuntime::find_call(const CallId& id) const {
    const auto found = calls_.find(id);
    return found == calls_.end() ? nullptr : found->second;
}

AccountDiagnostics AccountRuntime::diagnostics() const {
    const sip::RegistrationStatus& status = registrar_.status();
    return {.local_addr = sip::to_string(endpoint_->local_address()),
            .transport = endpoint_->config().transport,
            .server_uri = registrar_.server_uri(),
            .contact_uri = registrar_.contact_uri(),
            .configured_expires = registrar_.configured_expires(),
            .negotiated_expires = status.negotiated_expires,
            .keepalive_secs = registrar_.keepalive_secs(),
            .last_attempt_at = status.last_attempt_at,
            .last_success_at = status.last_success_at,
            .last_status = status.last_status,
            .last_error = status.last_error,
            .call_id = registrar_.call_id(),
            .cseq = status.cseq,
            .register_count = status.register_count,
            .failure_count = status.failure_count};
}

} // namespace tarnvel::daemon
