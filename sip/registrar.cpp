#include "sip/registrar.h"

#include "base/log.h"
#include "sip/stack/identifiers.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::registrar"};

/// How long before its end a binding is refreshed: time enough for a few retransmissions.
constexpr uint32_t refresh_margin_secs = 10;
constexpr uint32_t min_default_keepalive_secs = 10;

using enum RegisterError::Kind;

std::unexpected<RegisterError> failure(RegisterError::Kind kind, std::string text) {
    return fail(RegisterError{kind, std::move(text)});
}

std::unexpected<RegisterError> engine_stopped() {
    return failure(EngineStopped, "engine stopped");
}

uint32_t keepalive_period(uint32_t expires, std::optional<uint32_t> configured) {
    if (configured.value_or(0) > 0) {
        return *configured;
    }
    return std::max(expires, refresh_margin_secs + min_default_keepalive_secs) - refresh_margin_secs;
}

/// A registrar may add parameters to the contact that it echoes.
bool is_same_binding(const Uri& a, const Uri& b) {
    return a.user() == b.user() && equals_ignoring_case(a.host_port().to_string(), b.host_port().to_string());
}

/// The response lists every binding of the address of record, also those of other phones (RFC 3261 section 10.2.4).
uint32_t granted_expiry(const Response& response, const RegisterParams& params) {
    for (const std::string_view element : response.headers.get_list("Contact")) {
        const auto contact = NameAddr::parse(element);
        if (contact && is_same_binding(contact->uri, params.contact)) {
            if (const auto expires =
                    parse_number<uint32_t>(find_parameter(contact->parameters, "expires").value_or(""))) {
                return *expires;
            }
        }
    }
    return parse_number<uint32_t>(response.headers.get("Expires").value_or("")).value_or(params.expires);
}

} // namespace

Registrar::Registrar(std::shared_ptr<SipEndpoint> endpoint, uint32_t configured_expires,
                     std::optional<uint32_t> keepalive_secs)
    : endpoint_(std::move(endpoint)),
      configured_expires_(configured_expires),
      keepalive_secs_(keepalive_period(configured_expires, keepalive_secs)),
      call_id_(new_call_id()),
      from_tag_(new_local_tag()) {}

Task<RegisterResult> Registrar::register_for(uint32_t expires, StopToken stop) {
    const uint32_t cseq = ++status_.cseq;
    status_.last_attempt_at = utc_now();
    const auto params = params_for(expires);
    if (!params) {
        co_return failure(InvalidAccount, params.error().message());
    }
    const Request request = build_register(*params, cseq, endpoint_->local_address());
    CO_TRY_ASSIGN(Response response, co_await exchange(request, stop));
    if (auto authorized = add_digest_auth(request, response, endpoint_->config().credentials())) {
        status_.cseq = std::max(status_.cseq, request_cseq_number(*authorized));
        CO_TRY_ASSIGN(response, co_await exchange(std::move(*authorized), stop));
    }
    co_return conclude(response, *params);
}

Task<> Registrar::unregister(StopToken stop) {
    if (const auto result = co_await register_for(0, std::move(stop)); !result) {
        logger.warn("unregister failed: " + result.error().message());
    }
}

Task<> Registrar::keepalive_loop(StopToken stop, std::function<void(const RegisterResult&)> report) {
    for (;;) {
        co_await wait_any(stop, endpoint_->stopped(), refresh_delay());
        if (stop.requested()) {
            co_return;
        }
        const RegisterResult result = co_await register_configured(stop);
        if (stop.requested()) {
            co_return;
        }
        if (!result) {
            logger.warn(fmt::format("keepalive register failed: {}", result.error().message()));
        }
        report(result);
        if (!result && result.error().kind == EngineStopped) {
            co_return;
        }
    }
}

Duration Registrar::refresh_delay() const {
    const Duration period = saturating_seconds(keepalive_secs_);
    const uint32_t granted = status_.negotiated_expires.value_or(0);
    if (granted == 0 || (granted >= configured_expires_ && granted > keepalive_secs_)) {
        return period;
    }
    const Duration binding = saturating_seconds(granted);
    return std::min(period, std::max(binding - saturating_seconds(refresh_margin_secs), binding / 2));
}

std::string Registrar::contact_uri() const {
    return endpoint_->contact_uri().value_or(Uri()).to_string();
}

Result<RegisterParams> Registrar::params_for(uint32_t expires) const {
    RegisterParams params{.from_tag = from_tag_, .call_id = call_id_, .expires = expires};
    TRY_ASSIGN(params.request_uri, endpoint_->config().registrar_uri());
    TRY_ASSIGN(params.address_of_record, endpoint_->config().address_of_record());
    TRY_ASSIGN(params.contact, endpoint_->registered_contact_uri());
    return params;
}

Task<Result<Response, RegisterError>> Registrar::exchange(Request request, StopToken stop) {
    // A stopped run sends nothing more: its authorized resend could undo the un-REGISTER that follows it.
    auto transaction =
        stop.requested() ? std::nullopt : endpoint_->ua().request(std::move(request), endpoint_->server());
    if (transaction) {
        if (auto response = co_await transaction->final_response(stop)) {
            co_return std::move(*response);
        }
    }
    if (endpoint_->stopped().requested()) {
        co_return engine_stopped();
    }
    if (stop.requested()) {
        co_return failure(Cancelled, "registration cancelled");
    }
    record_failure("timed out");
    co_return failure(TimedOut, "registration timed out");
}

RegisterResult Registrar::conclude(const Response& response, const RegisterParams& params) {
    if (response.is_challenge()) {
        status_.last_status = status::unauthorized;
        record_failure("authentication failed");
        return failure(AuthFailed, "registration rejected: authentication failed");
    }
    if (!response.is_success()) {
        status_.last_status = response.status;
        record_failure("server returned " + response.status_text());
        return failure(Status, "registration failed: " + response.status_text());
    }
    const uint32_t granted = granted_expiry(response, params);
    status_.negotiated_expires = granted;
    status_.last_status = status::ok;
    status_.last_success_at = utc_now();
    status_.last_error.reset();
    ++status_.register_count;
    logger.info("registered", {{"expires", granted}});
    return granted;
}

void Registrar::record_failure(std::string text) {
    status_.last_error = std::move(text);
    ++status_.failure_count;
}

} // namespace tarnvel::sip
