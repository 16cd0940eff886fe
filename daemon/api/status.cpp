/*
 * Answers two read-only questions about the running daemon: which audio devices it can list, and
 * whether crash reporting is in effect. Device listing runs as a blocking job and any failure ends
 * the request, whereas unreadable telemetry settings still get an answer.
 */
#include "daemon/api/status.h"

#include "base/async/blocking.h"
#include "daemon/audio_io/audio_devices.h"
#include "daemon/platform/telemetry_env.h"

namespace tarnvel::daemon {

Task<Reply> audio_capabilities_handler() {
    // The job writes into this local by reference, which holds because the coroutine waits for the
    // job before reading it. A crashed job and a failed listing are reported separately.
    Result<AudioDevices> listed;
    CO_TRY(or_500(co_await run_blocking("audio enumeration crashed", [&] { listed = list_audio_devices(); }),
                  "audio enumeration task panicked"));
    CO_TRY_ASSIGN(const AudioDevices devices, or_500(std::move(listed), "audio enumeration failed"));
    co_return json(devices);
}

Task<Reply> telemetry_status_handler(ApiState state) {
    const auto stored = co_await state.db.get_telemetry_settings();
    if (!stored) {
        // As the crash reports do: a choice that cannot be read may have been "off".
        api_logger.warn("failed to read telemetry settings — counting them as off", {{"err", stored.error().chain()}});
    }
    const bool built_in = state.has_crash_report_endpoint;
    const bool forced_off = telemetry_env_forced_off();
    // An unreadable row makes this false, so active_this_session is false too, whatever the build
    // and environment say.
    const bool wanted = stored && stored->user_enabled;
    co_return json(Json::object({{"dsn_baked_in", built_in},
                                 {"env_forced_off", forced_off},
                                 {"user_enabled", wanted},
                                 {"active_this_session", built_in && !forced_off && wanted}}));
}

} // namespace tarnvel::daemon
