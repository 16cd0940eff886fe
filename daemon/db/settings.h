#pragma once

#include "daemon/events/words.h"

/// The user's settings. A record that is made without values holds those of a new installation.
namespace tarnvel::daemon {

struct AudioSettings {
    /// Nothing means the system's default device.
    std::optional<std::string> input_id;
    std::optional<std::string> output_id;
    bool dtmf_sidetone = true;
    static constexpr JsonRules json_rules{.defaulted = "dtmf_sidetone"};
};
BOOST_DESCRIBE_STRUCT(AudioSettings, (), (input_id, output_id, dtmf_sidetone))

struct RecordingSettings {
    bool enabled = true;
};
BOOST_DESCRIBE_STRUCT(RecordingSettings, (), (enabled))

struct TelemetrySettings {
    bool user_enabled = true;
};
BOOST_DESCRIBE_STRUCT(TelemetrySettings, (), (user_enabled))

struct CloudSyncSettings {
    bool enabled = true;
};
BOOST_DESCRIBE_STRUCT(CloudSyncSettings, (), (enabled))

struct AutomationSettings {
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(AutomationSettings, (), (enabled))

struct AsrSettings {
    bool enabled = false;
    AsrPreset preset = AsrPreset::BilingualZhEn;
    /// Model directories to use in place of the model hub's cache.
    std::map<AsrPreset, std::string> model_overrides;
    static constexpr JsonRules json_rules{.defaulted = "model_overrides"};
};
BOOST_DESCRIBE_STRUCT(AsrSettings, (), (enabled, preset, model_overrides))

/// Whether a flow answers one line's calls, and which.
struct LineFlowSettings {
    bool enabled = false;
    std::optional<std::string> active_flow_id;
};
BOOST_DESCRIBE_STRUCT(LineFlowSettings, (), (enabled, active_flow_id))

/// Reads the telemetry switch straight from the file, for use before the runtime exists. Blocks, and creates no
/// database. Nothing when no choice has been stored (no file, table or row); a stored choice that cannot be read is
/// off.
std::optional<bool> read_stored_telemetry_setting();

} // namespace tarnvel::daemon
