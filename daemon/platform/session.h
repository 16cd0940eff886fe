#pragma once

#include "daemon/events/event_bus.h"
#include "daemon/platform/identity.h"
#include "platform-client/heartbeat.h"
#include "platform-client/oauth.h"

namespace tarnvel::daemon {

struct PlatformOptions {
    /// Used unless `TARNVEL_PLATFORM_URL` names another.
    std::string default_base_url;
    std::string client_version;
};

/// Equal as long as the user, the platform and the token stay the same.
struct SignedInClient {
    bool operator==(const SignedInClient&) const = default;

    platform::PlatformClient client;
    /// The user's platform account id.
    std::string owner;
};

struct SignInStart {
    /// The login page, for the browser to open.
    std::string url;
    /// Names the attempt.
    std::string state;
};
BOOST_DESCRIBE_STRUCT(SignInStart, (), (url, state))

BOOST_DEFINE_ENUM_CLASS(SignInStatus, Pending, Completed, Failed)

struct SignInAttempt {
    SignInStatus status = SignInStatus::Pending;
    /// Who signed in, once completed.
    std::optional<PlatformIdentity> session;
    /// For the user, once failed.
    std::optional<std::string> message;
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(SignInAttempt, (), (status, session, message))

/// Who is signed in to the platform. It lives on the control strand, starts signed out, and publishes
/// `platform_session` when a sign-in, a restore or a refresh changes it. Copies share one session.
class PlatformSession {
public:
    /// Starts nothing. The stop aborts the session's requests and ends its waits.
    PlatformSession(EventBus bus, PlatformOptions options, Executor control, const StopToken& stop = {});

    /// Ends the pending sign-ins and the heartbeats in the background, and waits for them.
    Task<> shutdown() const;

    /// These three tell the state of this moment, also while the restore is still running.
    std::optional<PlatformIdentity> current_identity() const;
    Owner platform_account_id() const;
    /// Nothing while signed out, and while the stored credential is not the one that the user was verified with.
    std::optional<SignedInClient> signed_in_client() const;

    /// Where requests go that belong to no credential.
    std::string platform_base_url() const;

    /// Verifies the stored credential and signs its user in; deletes it when it is unreadable or answered 401.
    /// Logs what it meets, and ends with `mark_restored`.
    Task<> restore_session() const;
    void mark_restored() const;
    /// Returns once the session is marked restored, the limit has passed or a stop is requested.
    Task<> wait_restored(Duration limit, StopToken stop = {}) const;

    /// Verifies the stored credential again and gives the user as then known; nobody when none is stored. Only a 401
    /// signs the user out.
    Task<std::optional<PlatformIdentity>> refresh_session() const;

    /// Forgets the user and the credential at once, then revokes the token as far as the platform can be reached.
    /// Publishes nothing, and leaves pending sign-ins alone.
    Task<> sign_out() const;

    /// Waits for the browser in the background.
    Task<Result<SignInStart>> start_sign_in(std::string base_url) const;
    /// A finished attempt is handed out once; after that it is unknown, which reads as failed.
    SignInAttempt take_sign_in_outcome(const std::string& state) const;

    Task<Result<platform::HeartbeatResponse>> send_client_heartbeat() const;

private:
    struct State;

    std::shared_ptr<State> state_;
};

} // namespace tarnvel::daemon
