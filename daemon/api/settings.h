#pragma once

#include "daemon/api/extract.h"

/// The settings of the installation, which are the same for every owner. A PUT only stores and announces: what a
/// change sets in motion is up to those who follow the bus.
namespace tarnvel::daemon {

/// All that sets one record's two handlers apart from the others'.
template <class Record>
struct SettingsEndpoint {
    using Settings = Record;

    /// As the log calls it.
    std::string_view name;
    DataEntity entity;
    Task<Result<Settings>> (Db::*get)() const;
    Task<Result<Settings>> (Db::*set)(Settings) const;
};

namespace endpoint {

inline constexpr SettingsEndpoint audio{"audio", DataEntity::AudioSettings, &Db::get_audio_settings,
                                        &Db::set_audio_settings};
inline constexpr SettingsEndpoint recording{"recording", DataEntity::RecordingSettings, &Db::get_recording_settings,
                                            &Db::set_recording_settings};
inline constexpr SettingsEndpoint telemetry{"telemetry", DataEntity::TelemetrySettings, &Db::get_telemetry_settings,
                                            &Db::set_telemetry_settings};
inline constexpr SettingsEndpoint cloud_sync{"cloud-sync", DataEntity::CloudSyncSettings, &Db::get_cloud_sync_settings,
                                             &Db::set_cloud_sync_settings};
inline constexpr SettingsEndpoint automation{"automation", DataEntity::AutomationSettings, &Db::get_automation_settings,
                                             &Db::set_automation_settings};
inline constexpr SettingsEndpoint asr{"ASR", DataEntity::AsrSettings, &Db::get_asr_settings, &Db::set_asr_settings};

} // namespace endpoint

template <const auto& record>
Task<Reply> get_settings_handler(ApiState state) {
    CO_TRY_ASSIGN(const auto stored,
                  or_500(co_await (state.db.*record.get)(), fmt::format("failed to load {} settings", record.name)));
    co_return json(stored);
}

template <const auto& record>
Task<Reply> put_settings_handler(ApiState state, typename std::remove_cvref_t<decltype(record)>::Settings body) {
    CO_TRY_ASSIGN(const auto stored, or_500(co_await (state.db.*record.set)(std::move(body)),
                                            fmt::format("failed to save {} settings", record.name)));
    state.bus.publish_change(record.entity);
    co_return json(stored);
}

} // namespace tarnvel::daemon
