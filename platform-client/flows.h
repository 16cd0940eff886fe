#pragma once

#include "platform-client/client.h"

/// The call flows that the user has published, and their frozen audio.
namespace tarnvel::platform {

struct VoiceFlowRecord {
    std::string id;
    std::string name;
    uint32_t version;
    std::string yaml;
    std::string published_at;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(VoiceFlowRecord, (), (id, name, version, yaml, published_at))

struct VoiceFlowsPage {
    std::vector<VoiceFlowRecord> items;
    /// Absent on the last page.
    std::optional<std::string> next_after;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(VoiceFlowsPage, (), (items, next_after))

struct VoiceFlowVersionAsset {
    std::string ref;
    /// The platform's description, which the daemon does not look at.
    Json format;
    /// What the clip's bytes may be at most.
    uint64_t byte_size;
    /// SHA-256, in lower-case hexadecimal.
    std::string content_hash;
    /// The platform's description, which the daemon does not look at.
    std::optional<Json> duration_ms;
    static constexpr JsonRules json_rules = wire_rules;
};
BOOST_DESCRIBE_STRUCT(VoiceFlowVersionAsset, (), (ref, format, byte_size, content_hash, duration_ms))

struct VoiceFlowAssetsPage {
    std::vector<VoiceFlowVersionAsset> assets;
};
BOOST_DESCRIBE_STRUCT(VoiceFlowAssetsPage, (), (assets))

/// One page: the first, or the one that the previous page's `next_after` names.
Task<PlatformResult<VoiceFlowsPage>> list_published_flows(PlatformClient client, std::optional<std::string> after,
                                                          StopToken stop);
Task<PlatformResult<VoiceFlowAssetsPage>> list_flow_assets(PlatformClient client, std::string flow_id, int64_t version,
                                                           StopToken stop);
/// The bytes as they come: the caller checks them against the manifest's hash.
Task<PlatformResult<BytesAnswer>> download_flow_asset(PlatformClient client, std::string flow_id, int64_t version,
                                                      std::string asset_ref, StopToken stop);

} // namespace tarnvel::platform
