/*
 * Keeps the signed-in user in memory and the matching credential in the secret store, and moves
 * both together through sign-in, restore, refresh and sign-out. A user is set only after the
 * platform has answered for the credential. Each answer arrives after a suspension, so restore and
 * refresh compare the store again before they act on it. Background tasks finish sign-ins and send
 * heartbeats, each holding a copy of the session. An attempt's outcome waits in a map until it is
 * asked for.
 */
#include "daemon/platform/session.h"

#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "daemon/platform/install_id.h"
#include "daemon/platform/platform_info.h"
#include "daemon/secrets/secret_store.h"
#include "platform-client/me.h"

namespace tarnvel::daemon {
namespace {

using platform::PlatformClient;
using platform::PlatformClientError;
using platform::PlatformResult;

constexpr Logger logger{"tarnvel_voice::platform"};

constexpr const char* client_name = "tarnvel-voice";
constexpr Duration sign_in_time_limit = 300s;

// The text holds a token and the parse error ends up in the log, hence the withheld quoting.
JsonResult<StoredCredential> parse_stored_credential(std::string_view text) {
    return parse_json<StoredCredential>(text, Quoting::Withheld);
}

/// Nothing when none is stored or it is unreadable.
std::optional<StoredCredential> stored_credential() {
    const auto credential = parse_stored_credential(get_secret(platform_token_key).value_or(""));
    return credential ? std::optional(*credential) : std::nullopt;
}

PlatformClient client_for(const StoredCredential& credential) {
    return PlatformClient(credential.base_url, credential.token);
}

// The identity takes its base URL from the credential, not from the answer, so it names the
// platform that was asked.
Task<PlatformResult<PlatformIdentity>> fetch_identity(StoredCredential credential, StopToken stop) {
    CO_TRY_ASSIGN(const auto me, co_await platform::fetch_me(client_for(credential), stop));
    co_return PlatformIdentity{.account_id = me.id,
                               .login = me.login,
                               .name = me.name,
                               .email = me.email,
                               .role = me.role,
                               .tier = me.tier,
                               .pro_expires_at = me.pro_expires_at,
                               .base_url = credential.base_url};
}

// Compares everything but the base URL, which is overwritten in the local copy first. A changed
// tier makes the profiles differ; a changed platform address alone does not.
bool same_profile(PlatformIdentity before, const PlatformIdentity& after) {
    before.base_url = after.base_url;
    return before == after;
}

// Names this machine for the login page request. Blank names are passed over: with HOSTNAME set to
// " " and a node name of "box" the label is "box".
std::string source_label() {
    for (const std::string& name : {env_text("HOSTNAME").value_or(""), host_name()}) {
        if (!trim(name).empty()) {
            return std::string(trim(name));
        }
    }
    return "unknown-host";
}

// This text reaches the user through the attempt's message. Kinds without a sentence of their own
// fall back to the error's text.
std::string sign_in_failure_message(const PlatformClientError& error) {
    switch (error.kind) {
    case PlatformClientError::Kind::Unauthorized:
        return "Tarnvel rejected the sign-in.";
    case PlatformClientError::Kind::StateMismatch:
        return "Sign-in security check failed.";
    case PlatformClientError::Kind::Cancelled:
        return "Sign-in was cancelled.";
    case PlatformClientError::Kind::Timeout:
        return "Sign-in timed out — try again.";
    default:
        return error.message();
    }
}

} // namespace

struct PlatformSession::State {
    // Ties the user to the credential that proved who it is. signed_in_client compares that
    // credential with the store, so the two must be replaced together.
    struct User {
        PlatformIdentity identity;
        StoredCredential verified_with;
    };

    StopToken stop() const { return background.stop_token(); }
    void publish_session_changed() const { bus.publish_change(DataEntity::PlatformSession); }

    /// What the platform says of the stored credential. Nothing when a sign-out or another credential came in
    /// between, for then the answer says nothing about the session; nothing on shutdown either.
    Task<std::optional<PlatformResult<PlatformIdentity>>> verify(StoredCredential credential) const {
        auto identity = co_await fetch_identity(credential, stop());
        // Both checks come after the wait, because a sign-out or a new sign-in may have run during
        // it. After a sign-out the store gives nothing, which differs from the credential and
        // discards the answer.
        if (stop().requested() || stored_credential() != credential) {
            co_return std::nullopt;
        }
        co_return identity;
    }

    // The order matters. The user is set before the change is published, so a subscriber that
    // looks finds the new user, and before the heartbeat starts, which fails while nobody is
    // signed in. The credential must already be in the store, because the heartbeat reads it from
    // there.
    void admit(const PlatformSession& session, User admitted) {
        user = std::move(admitted);
        publish_session_changed();
        background.spawn("platform client heartbeat", heartbeat_in_background(session));
    }

    // Takes the session by value, so the coroutine itself keeps the state alive for as long as it
    // runs.
    Task<> heartbeat_in_background(PlatformSession session) const {
        if (const auto sent = co_await session.send_client_heartbeat(); !sent && !stop().requested()) {
            logger.warn("platform client heartbeat failed", {{"err", sent.error().chain()}});
        }
    }

    // Touches no session state: it waits for the token, then asks the platform whose it is. A
    // token that the platform does not accept therefore fails the sign-in before anything is
    // stored.
    Task<PlatformResult<User>> receive_user(platform::PendingLogin login, std::string base_url) const {
        CO_TRY_ASSIGN(const std::string token, co_await platform::await_login_token(std::move(login), stop()));
        const StoredCredential credential{base_url, token};
        CO_TRY_ASSIGN(const PlatformIdentity identity, co_await fetch_identity(credential, stop()));
        co_return User{identity, credential};
    }

    Task<> complete_sign_in(PlatformSession session, platform::PendingLogin login, std::string base_url) {
        // Copied now because the login is moved away in the next step, and both outcomes are filed
        // under this key.
        const std::string state = login.state;
        const auto received = co_await receive_user(std::move(login), base_url);
        if (!received) {
            if (!stop().requested()) {
                logger.warn("platform sign-in failed", {{"err", received.error()}});
            }
            // Also written on shutdown, when only the log line is left out, so the attempt does
            // not stay pending.
            attempts[state] = {.status = SignInStatus::Failed, .message = sign_in_failure_message(received.error())};
            co_return;
        }
        logger.info("signed in to the platform", {{"login", received->identity.login}});
        // Storing, admitting and completing follow one another without a suspension. Whoever reads
        // Completed therefore finds the user already set and the credential already stored.
        put_secret(platform_token_key, Json(received->verified_with).dump());
        admit(session, *received);
        attempts[state] = {.status = SignInStatus::Completed, .session = received->identity};
    }

    // The constructor fills the bus, the options and the task group by position, so these three
    // must stay first and in this order.
    EventBus bus;
    PlatformOptions options;
    /// Each of its tasks holds a copy of the session, which keeps this state alive.
    TaskGroup background;
    // Set once the restore has ended, however it went; nothing here clears it again.
    Flag restored;
    // Empty while signed out.
    std::optional<User> user;
    // Keyed by the login's state text. An entry stays until its finished outcome is taken.
    std::map<std::string, SignInAttempt> attempts;
};

PlatformSession::PlatformSession(EventBus bus, PlatformOptions options, Executor control, const StopToken& stop)
    : state_(new State{std::move(bus), std::move(options), TaskGroup(std::move(control), stop)}) {}

Task<> PlatformSession::shutdown() const {
    return state_->background.stop_and_join();
}

std::optional<PlatformIdentity> PlatformSession::current_identity() const {
    return state_->user ? std::optional(state_->user->identity) : std::nullopt;
}

Owner PlatformSession::platform_account_id() const {
    return state_->user ? Owner(state_->user->identity.account_id) : std::nullopt;
}

std::optional<SignedInClient> PlatformSession::signed_in_client() const {
    // A credential that was stored since may be somebody else's, and would carry this user's data into that account.
    const auto& user = state_->user;
    if (!user || stored_credential() != user->verified_with) {
        return std::nullopt;
    }
    return SignedInClient{client_for(user->verified_with), user->identity.account_id};
}

std::string PlatformSession::platform_base_url() const {
    // Read anew on each call. A value of nothing but blanks counts as unset and gives the default.
    const std::string chosen(trim(env_text("TARNVEL_PLATFORM_URL").value_or("")));
    return chosen.empty() ? state_->options.default_base_url : chosen;
}

Task<> PlatformSession::restore_session() const {
    // Runs on every way out, the early returns included, so callers of wait_restored are released
    // even when there was nothing to restore. It uses this session object, which must live until
    // the coroutine ends.
    const ScopeExit finish([this] { mark_restored(); });
    const auto text = get_secret(platform_token_key);
    if (!text) {
        logger.debug("no platform credential to restore");
        co_return;
    }
    const auto credential = parse_stored_credential(*text);
    if (!credential) {
        logger.warn("stored platform credential is unreadable — clearing", {{"err", credential.error()}});
        delete_secret(platform_token_key);
        co_return;
    }
    // An empty verdict means that the answer no longer concerns the session, so neither the user
    // nor the store is touched.
    const auto verdict = co_await state_->verify(*credential);
    if (!verdict) {
        co_return;
    }
    if (const auto& identity = *verdict) {
        logger.info("platform session restored", {{"login", identity->login}});
        state_->admit(*this, {*identity, *credential});
    } else if (identity.error().is_unauthorized()) {
        logger.info("stored platform token rejected (401) — clearing");
        delete_secret(platform_token_key);
    } else {
        // The platform may merely be out of reach, so the credential stays for a later refresh to
        // try again. Until then nobody is signed in.
        logger.warn("platform session restore failed — keeping the credential", {{"err", identity.error()}});
    }
}

void PlatformSession::mark_restored() const {
    state_->restored.set();
}

Task<> PlatformSession::wait_restored(Duration limit, StopToken stop) const {
    // The session's own stop ends the wait as well as the caller's. The caller is not told which
    // of the four it was.
    return wait_any(state_->restored, limit, stop, state_->stop());
}

Task<std::optional<PlatformIdentity>> PlatformSession::refresh_session() const {
    const auto credential = stored_credential();
    if (!credential) {
        co_return std::nullopt;
    }
    const auto verdict = co_await state_->verify(*credential);
    if (!verdict) {
        // Whatever came in between has already set the state, so the user known now is the right
        // answer, not the one asked about.
        co_return current_identity();
    }
    if (const auto& identity = *verdict) {
        // The user is replaced even when the profile is the same, so that verified_with follows
        // the stored credential and signed_in_client goes on giving a client. Only a changed
        // profile is published: a new tier is announced, an identical answer is not. Unlike a
        // sign-in or a restore, this sends no heartbeat.
        const auto before = std::exchange(state_->user, State::User{*identity, *credential});
        if (!before || !same_profile(before->identity, *identity)) {
            logger.info("platform session refreshed", {{"login", identity->login}, {"tier", identity->tier}});
            state_->publish_session_changed();
        }
    } else if (identity.error().is_unauthorized()) {
        logger.info("platform token rejected on refresh (401) — clearing");
        delete_secret(platform_token_key);
        state_->user.reset();
        state_->publish_session_changed();
    } else {
        // Any failure but a 401 says nothing about the token, so the user known so far is
        // returned.
        logger.warn("platform session refresh failed — keeping cached session", {{"err", identity.error()}});
    }
    co_return current_identity();
}

Task<> PlatformSession::sign_out() const {
    // Read before the deletion below, since the revoke needs the token. With no user signed in,
    // the secret is deleted without asking the platform to revoke it.
    const auto credential = state_->user ? stored_credential() : std::nullopt;
    // Before the wait: a refresh must find nothing to sign back in with, and a new sign-in must keep its token.
    state_->user.reset();
    delete_secret(platform_token_key);
    if (!credential) {
        co_return;
    }
    if (const auto revoked = co_await platform::revoke_current_token(client_for(*credential), state_->stop());
        !revoked) {
        // The local sign-out is already done at this point, so a failure is only logged.
        logger.warn("platform token revoke failed (continuing local sign-out)", {{"err", revoked.error()}});
    }
}

Task<Result<SignInStart>> PlatformSession::start_sign_in(std::string base_url) const {
    // The address becomes part of the stored credential, and credentials are compared as text, so
    // one platform should have one spelling.
    base_url = std::string(platform::without_trailing_slashes(base_url));
    CO_TRY_ASSIGN(auto login, with_context(co_await platform::build_login_url(base_url, client_name, source_label(),
                                                                              sign_in_time_limit),
                                           "binding loopback for platform sign-in"));
    // Taken out before the login is moved into the background task.
    const SignInStart start{login.url, login.state};
    // The pending entry is made before the task starts, so it cannot overwrite an outcome, and a
    // first poll already finds the attempt.
    state_->attempts[start.state] = {};
    state_->background.spawn("platform sign-in", state_->complete_sign_in(*this, std::move(login), base_url));
    co_return start;
}

// A pending attempt is copied and stays, while a finished one is removed as it is returned.
// Successive polls may read Pending, Pending, Completed and then Failed with "sign-in attempt
// expired or never started".
SignInAttempt PlatformSession::take_sign_in_outcome(const std::string& state) const {
    const auto found = state_->attempts.find(state);
    if (found == state_->attempts.end()) {
        return {.status = SignInStatus::Failed, .message = "sign-in attempt expired or never started"};
    }
    return found->second.status == SignInStatus::Pending ? found->second : state_->attempts.extract(found).mapped();
}

Task<Result<platform::HeartbeatResponse>> PlatformSession::send_client_heartbeat() const {
    if (!state_->user) {
        co_return fail("not signed in to the Tarnvel platform");
    }
    const auto credential = stored_credential();
    if (!credential) {
        co_return fail("no platform token stored");
    }
    // Loading the id takes a mutex and reads a file, so it must not run on the control strand. The
    // credential was read before this wait, and the heartbeat is sent with that one.
    CO_TRY_ASSIGN(const std::string install_id,
                  co_await run_blocking("loading the install id", load_or_create_install_id));
    const platform::ClientHeartbeat heartbeat{.install_id = install_id,
                                              .hostname = host_name(),
                                              .os_platform = os_name,
                                              .client_version = state_->options.client_version};
    co_return co_await platform::post_client_heartbeat(client_for(*credential), heartbeat, state_->stop());
}

} // namespace tarnvel::daemon
