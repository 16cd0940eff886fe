#pragma once

#include <string_view>

namespace tarnvel::daemon {

/// What was chosen when the executable was built. Only start-up and the command line read it; everything else is
/// handed the values it needs.
struct BuildSettings {
    std::string_view version;
    std::string_view commit;
    std::string_view platform_base_url;
    /// Empty when this build sends no crash reports.
    std::string_view crash_report_endpoint;
    /// The model-hub account that publishes the speech models.
    std::string_view model_owner;
    /// The credential that signs the install heartbeat, in hexadecimal. Empty when this build has none.
    std::string_view release_key;
    std::string_view release_cert;
};

extern const BuildSettings build_settings;

} // namespace tarnvel::daemon
