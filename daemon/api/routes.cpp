/*
 * Ties the methods and paths of the API to their handlers, and gives the plain health answer. For
 * each request the router goes through the table twice: once to find the pattern that fits the
 * path, and once to find the method among the rows with that pattern. What a handler needs from
 * the request is read off its parameter types when its row is built, so a row is no more than a
 * method, a pattern and a function. Rows for one path must spell the pattern alike, capture names
 * included, because the router compares patterns as text.
 */
#include "daemon/api/accounts.h"
#include "daemon/api/call_actions.h"
#include "daemon/api/debug.h"
#include "daemon/api/events.h"
#include "daemon/api/flows.h"
#include "daemon/api/history.h"
#include "daemon/api/line_flow.h"
#include "daemon/api/logs.h"
#include "daemon/api/platform.h"
#include "daemon/api/recordings.h"
#include "daemon/api/router.h"
#include "daemon/api/secrets_push.h"
#include "daemon/api/settings.h"
#include "daemon/api/sharing.h"
#include "daemon/api/speech.h"
#include "daemon/api/status.h"
#include "daemon/api/wipe.h"

namespace tarnvel::daemon {
namespace {

// Takes no parameters, so nothing is extracted and neither the database nor the sign-in is asked.
// It shows that requests are being answered, and nothing about the state of the rest.
Task<Reply> health_handler() {
    co_return text(Status::ok, "ok");
}

} // namespace

// A literal path may stand before or after the capture it overlaps, as "/calls/dial" does after
// "/calls/{id}", because the number of captures decides. Order matters between different patterns
// that fit with equally many captures, and between rows with the same method and pattern: the
// first wins. It also sets the order of the `allow` header, so a PUT to "/calls/{id}/share" is
// told "GET,HEAD,POST,DELETE". HEAD needs no row of its own where there is a GET.
std::span<const Route> routes() {
    // Built on the first call and kept until the program ends, so the returned span and the
    // patterns that the router holds on to stay valid while handlers are suspended. The language
    // makes this initialization happen once even when threads race for it, and the table is
    // constant afterwards.
    static const std::vector<Route> table{
        {"GET", "/health", health_handler},
        {"GET", "/events", events_handler},
        {"GET", "/logs", list_logs_handler},
        {"DELETE", "/logs", clear_logs_handler},
        {"GET", "/calls", list_calls_handler},
        {"DELETE", "/calls", clear_call_history_handler},
        {"GET", "/calls/live", live_calls_handler},
        {"GET", "/calls/unclaimed-count", unclaimed_calls_count_handler},
        {"POST", "/calls/claim", claim_calls_handler},
        {"GET", "/calls/{id}", get_call_handler},
        {"GET", "/calls/{id}/recording", download_recording_handler},
        {"DELETE", "/calls/{id}/recording", delete_recording_handler},
        {"GET", "/calls/{id}/share", get_share_handler},
        {"POST", "/calls/{id}/share", share_handler},
        {"DELETE", "/calls/{id}/share", unshare_handler},
        {"GET", "/calls/{id}/transcript", transcript_handler},
        {"POST", "/calls/dial", dial_handler},
        {"DELETE", "/recordings", forget_recordings_handler},
        {"GET", "/recordings/summary", recordings_summary_handler},
        {"POST", "/calls/{id}/answer", answer_handler},
        {"POST", "/calls/{id}/reject", reject_handler},
        {"POST", "/calls/{id}/hangup", hangup_handler},
        {"POST", "/calls/{id}/dtmf", dtmf_handler},
        {"POST", "/calls/{id}/mute", mute_handler},
        {"POST", "/calls/{id}/hold", hold_handler},
        {"POST", "/calls/{id}/transfer", transfer_handler},
        {"GET", "/audio/capabilities", audio_capabilities_handler},
        {"GET", "/settings/audio", get_settings_handler<endpoint::audio>},
        {"PUT", "/settings/audio", put_settings_handler<endpoint::audio>},
        {"GET", "/settings/recording", get_settings_handler<endpoint::recording>},
        {"PUT", "/settings/recording", put_settings_handler<endpoint::recording>},
        {"GET", "/settings/telemetry", get_settings_handler<endpoint::telemetry>},
        {"PUT", "/settings/telemetry", put_settings_handler<endpoint::telemetry>},
        {"GET", "/settings/cloud-sync", get_settings_handler<endpoint::cloud_sync>},
        {"PUT", "/settings/cloud-sync", put_settings_handler<endpoint::cloud_sync>},
        {"GET", "/settings/automation", get_settings_handler<endpoint::automation>},
        {"PUT", "/settings/automation", put_settings_handler<endpoint::automation>},
        {"GET", "/telemetry/status", telemetry_status_handler},
        {"POST", "/telemetry/test", telemetry_test_handler},
        {"GET", "/settings/asr", get_settings_handler<endpoint::asr>},
        {"PUT", "/settings/asr", put_settings_handler<endpoint::asr>},
        {"GET", "/asr/model/status", asr_model_status_handler},
        {"POST", "/asr/model/download", asr_model_download_handler},
        {"GET", "/settings/accounts", list_accounts_handler},
        {"POST", "/settings/accounts", create_account_handler},
        {"GET", "/settings/accounts/unclaimed-count", unclaimed_accounts_count_handler},
        {"GET", "/settings/accounts/hidden-count", hidden_accounts_count_handler},
        {"POST", "/settings/accounts/claim", claim_accounts_handler},
        {"GET", "/settings/accounts/{id}", get_account_handler},
        {"PUT", "/settings/accounts/{id}", update_account_handler},
        {"DELETE", "/settings/accounts/{id}", delete_account_handler},
        {"GET", "/settings/accounts/{id}/diagnostics", account_diagnostics_handler},
        {"POST", "/settings/accounts/{id}/connect", connect_account_handler},
        {"GET", "/settings/accounts/{id}/flow", get_line_flow_handler},
        {"PUT", "/settings/accounts/{id}/flow", put_line_flow_handler},
        {"GET", "/flows", list_flows_handler},
        {"GET", "/flows/{id}", get_flow_handler},
        {"GET", "/flows/{id}/assets/{asset_ref}", flow_asset_handler},
        {"GET", "/platform/session", get_platform_session_handler},
        {"DELETE", "/platform/session", sign_out_handler},
        {"POST", "/platform/session/refresh", refresh_platform_session_handler},
        {"POST", "/platform/sign-in/start", sign_in_start_handler},
        {"POST", "/platform/sign-in/complete", sign_in_complete_handler},
        {"POST", "/platform/heartbeat", platform_heartbeat_handler},
        {"POST", "/platform/refresh", platform_refresh_handler},
        {"GET", "/platform/sip-providers", list_sip_providers_handler},
        {"POST", "/local-data/wipe", wipe_local_data_handler},
        {"POST", "/internal/secrets", push_secrets_handler},
        {"GET", "/internal/platform-token", get_platform_token_handler},
        {"POST", "/debug/reset-sync", debug_reset_sync_handler},
        {"POST", "/debug/factory-reset", debug_factory_reset_handler},
        {"POST", "/debug/clear-call-history", debug_clear_call_history_handler},
    };
    return table;
}

} // namespace tarnvel::daemon
