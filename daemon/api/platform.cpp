/*
 * Exposes the platform session kept in state.platform: its identity, signing in and out, and a few
 * requests passed on to the platform. Changes of session are first checked against live calls and
 * afterwards published on the bus. Failures of heartbeat and provider requests become a 502
 * through bad_gateway.
 */
#include "daemon/api/platform.h"

#include "daemon/api/owner_scope.h"
#include "daemon/secrets/secret_store.h"
#include "platform-client/sip_providers.h"

namespace tarnvel::daemon {
namespace {

Response session_document(const std::optional<PlatformIdentity>& identity) {
    // While signed out the document holds only signed_in as false; the session member is absent,
    // not null.
    Json document = Json::object({{"signed_in", identity.has_value()}});
    if (identity) {
        document.set("session", *identity);
    }
    return json(document);
}

Result<void, Refusal> refuse_during_a_call(const ApiState& state) {
    if (state.live_calls.has_live_calls()) {
        return refuse(Status::conflict, "a call is in progress");
    }
    return {};
}

Reply bad_gateway(const Error& error, std::string_view warning) {
    api_logger.warn(warning, {{"err", error.chain()}});
    return refuse(Status::bad_gateway, error.message());
}

} // namespace

Task<Reply> get_platform_session_handler(ApiState state) {
    // Without this wait, a request just after start-up could report signed out while the stored
    // sign-in is still being restored.
    co_await state.platform.wait_restored(restore_wait_limit);
    co_return session_document(state.platform.current_identity());
}

Task<Reply> refresh_platform_session_handler(ApiState state) {
    co_await state.platform.wait_restored(restore_wait_limit);
    co_return session_document(co_await state.platform.refresh_session());
}

Task<Reply> sign_out_handler(ApiState state) {
    CO_TRY(refuse_during_a_call(state));
    co_await state.platform.sign_out();
    state.bus.publish_change(DataEntity::PlatformSession);
    co_return session_document(std::nullopt);
}

Task<Reply> sign_in_start_handler(ApiState state, StartReq body) {
    CO_TRY(refuse_during_a_call(state));
    const std::string chosen(trim(body.base_url.value_or("")));
    // A base_url that is missing, empty or only blanks falls back to the configured one.
    const std::string base_url = chosen.empty() ? state.platform.platform_base_url() : chosen;
    CO_TRY_ASSIGN(const SignInStart start,
                  or_500(co_await state.platform.start_sign_in(base_url), "platform sign-in start failed"));
    co_return json(start);
}

Task<Reply> sign_in_complete_handler(ApiState state, CompleteReq body) {
    // Checked again although the start was checked too, because a call may have begun while the
    // user was in the browser.
    CO_TRY(refuse_during_a_call(state));
    const SignInAttempt attempt = state.platform.take_sign_in_outcome(body.state);
    // Other outcomes change no session, so they are returned to the client without an
    // announcement.
    if (attempt.status == SignInStatus::Completed) {
        state.bus.publish_change(DataEntity::PlatformSession);
    }
    co_return json(attempt);
}

Task<Reply> platform_heartbeat_handler(ApiState state) {
    // Does not wait for the restore, so a heartbeat sent too early gets a 401.
    if (!state.platform.current_identity()) {
        co_return refuse(Status::unauthorized, "not signed in");
    }
    const auto recorded = co_await state.platform.send_client_heartbeat();
    co_return recorded ? json(*recorded) : bad_gateway(recorded.error(), "platform heartbeat failed");
}

Task<Reply> platform_refresh_handler(ApiState state) {
    // The reply does not wait for a pull, so a 204 says only that the wake was sent.
    state.db.platform_pull_wake().notify();
    co_return no_content();
}

Task<Reply> list_sip_providers_handler(ApiState state, Query<SipProvidersQuery> query, StopToken stop) {
    // Uses a bare client, so the list can be requested while signed out. A missing country is
    // passed on as an empty string.
    const auto anonymous = platform::PlatformClient::bare(state.platform.platform_base_url());
    const std::string country(trim(query.country.value_or("")));
    const auto providers = co_await platform::list_sip_providers(anonymous, country, stop);
    co_return providers ? json(providers->sorted())
                        : bad_gateway(providers.error(), "fetching sip-providers from platform failed");
}

Task<Reply> get_platform_token_handler() {
    co_return json(Json::object({{"token", get_secret(platform_token_key)}}));
}

} // namespace tarnvel::daemon
