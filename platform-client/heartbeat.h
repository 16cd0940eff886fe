#pragma once

#include "platform-client/client.h"

/// The two heartbeats: a signed-in user's, and the signed one of an installation. docs/platform.md has the signature.
namespace tarnvel::platform {

struct ClientHeartbeat {
    std::string install_id;
    std::string hostname;
    std::string os_platform;
    std::string client_version;
    static constexpr JsonRules json_rules{.camel_case = true, .omit_empty = "hostname"};
};
BOOST_DESCRIBE_STRUCT(ClientHeartbeat, (), (install_id, hostname, os_platform, client_version))

struct HeartbeatResponse {
    std::string id;
    std::string install_id;
    std::optional<std::string> hostname;
    std::string os_platform;
    std::optional<std::string> os_version;
    std::string client_version;
    std::string first_seen_at;
    std::string last_seen_at;
    static constexpr JsonRules json_rules{.camel_case = true};
};
BOOST_DESCRIBE_STRUCT(HeartbeatResponse, (),
                      (id, install_id, hostname, os_platform, os_version, client_version, first_seen_at, last_seen_at))

Task<PlatformResult<HeartbeatResponse>> post_client_heartbeat(PlatformClient client, ClientHeartbeat heartbeat,
                                                              StopToken stop);

/// Proves to the platform that a request comes from a genuine build. Never logged.
struct ReleaseCredential {
    /// The Ed25519 seed, in hexadecimal. The public key follows from it.
    std::string private_key;
    std::string certificate;
    std::string build_version;
};

struct InstallHeartbeat {
    std::string install_id;
    std::string app_version;
    std::string os;
    std::optional<std::string> os_version;
    std::optional<std::string> arch;
    std::optional<std::string> locale;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(InstallHeartbeat, (), (install_id, app_version, os, os_version, arch, locale))

struct InstallHeartbeatResponse : InstallHeartbeat {
    std::string id;
    std::string first_seen_at;
    std::string last_seen_at;
};
BOOST_DESCRIBE_STRUCT(InstallHeartbeatResponse, (InstallHeartbeat), (id, first_seen_at, last_seen_at))

/// Carries no bearer token.
Task<PlatformResult<InstallHeartbeatResponse>> post_signed_install_heartbeat(std::string base_url,
                                                                             ReleaseCredential credential,
                                                                             InstallHeartbeat heartbeat,
                                                                             StopToken stop);

} // namespace tarnvel::platform
