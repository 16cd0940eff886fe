#pragma once

#include "base/timestamp.h"
#include "sip/endpoint.h"

namespace tarnvel::sip {

struct RegisterError {
    enum class Kind {
        /// The account's user name or domain makes no URI.
        InvalidAccount,
        AuthFailed,
        /// Any other final status of 300 or more.
        Status,
        TimedOut,
        EngineStopped,
        /// The caller's stop came before the answer.
        Cancelled,
    };

    const std::string& message() const { return text; }
    /// The server could not be reached, as opposed to having said no.
    bool is_transient() const { return kind == Kind::TimedOut || kind == Kind::EngineStopped; }

    Kind kind;
    std::string text;
};

/// The granted expiry, in seconds.
using RegisterResult = Result<uint32_t, RegisterError>;

struct RegistrationStatus {
    /// Cleared by a success.
    std::optional<std::string> last_error;
    std::optional<uint32_t> negotiated_expires;
    std::optional<Timestamp> last_attempt_at;
    std::optional<Timestamp> last_success_at;
    uint64_t register_count = 0;
    uint64_t failure_count = 0;
    std::optional<StatusCode> last_status;
    /// Of the last REGISTER sent.
    uint32_t cseq = 0;
};

/// Keeps an endpoint's account registered (RFC 3261 section 10). Lives on the endpoint's strand, and outlives the
/// calls of its coroutines.
class Registrar {
public:
    /// A keep-alive period that is unset or 0 is ten seconds less than the expiry, and at least ten.
    Registrar(std::shared_ptr<SipEndpoint> endpoint, uint32_t configured_expires,
              std::optional<uint32_t> keepalive_secs);

    /// One REGISTER, and one more with credentials when it is challenged.
    Task<RegisterResult> register_for(uint32_t expires, StopToken stop = {});
    Task<RegisterResult> register_configured(StopToken stop = {}) { return register_for(configured_expires_, stop); }
    /// A failure is only logged. Without a stop, a server that does not answer holds it up for 32 s.
    Task<> unregister(StopToken stop = {});

    /// Waits `refresh_delay`, registers, reports the outcome, and so on until the stop, which also ends a wait for an
    /// answer, or until the engine stops, which is reported at once as the last outcome.
    Task<> keepalive_loop(StopToken stop, std::function<void(const RegisterResult&)> report);
    /// The keep-alive period, or less when the last grant would not outlast that.
    Duration refresh_delay() const;

    const RegistrationStatus& status() const { return status_; }
    const std::string& call_id() const { return call_id_; }
    /// Without the `line` parameter, which is for the registrar alone. Empty when the account's user name makes no
    /// URI.
    std::string contact_uri() const;
    std::string server_uri() const { return "sip:" + endpoint_->config().domain; }
    uint32_t configured_expires() const { return configured_expires_; }
    uint32_t keepalive_secs() const { return keepalive_secs_; }

private:
    Result<RegisterParams> params_for(uint32_t expires) const;
    Task<Result<Response, RegisterError>> exchange(Request request, StopToken stop);
    RegisterResult conclude(const Response& response, const RegisterParams& params);
    void record_failure(std::string text);

    std::shared_ptr<SipEndpoint> endpoint_;
    uint32_t configured_expires_;
    uint32_t keepalive_secs_;
    std::string call_id_;
    std::string from_tag_;
    RegistrationStatus status_;
};

} // namespace tarnvel::sip
