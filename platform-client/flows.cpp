/*
 * Asks the platform for published flows, the assets of one flow version, and an asset's bytes. Ids
 * pass through `path_segment` first, so a bad one fails before any request is sent.
 */
#include "platform-client/flows.h"

#include "base/http/url.h"

namespace tarnvel::platform {
namespace {

// An id is encoded as one segment: "a/b" with version 3 gives
// /api/voice/flows/a%2Fb/versions/3/assets.
PlatformResult<std::string> assets_path(std::string_view flow_id, int64_t version) {
    TRY_ASSIGN(const std::string flow, path_segment("flow_id", flow_id));
    return fmt::format("/api/voice/flows/{}/versions/{}/assets", flow, version);
}

} // namespace

// The parameters are taken by value because a coroutine keeps them in its frame; references could
// dangle while it is suspended.
Task<PlatformResult<VoiceFlowsPage>> list_published_flows(PlatformClient client, std::optional<std::string> after,
                                                          StopToken stop) {
    // Encoding keeps a cursor that holds "&" or "=" one value.
    const std::string query = after ? "?" + http::encode_query({{"after", *after}}) : "";
    co_return co_await client.fetch<VoiceFlowsPage>(PlatformRequest::get("/api/voice/flows/published" + query), stop);
}

Task<PlatformResult<VoiceFlowAssetsPage>> list_flow_assets(PlatformClient client, std::string flow_id, int64_t version,
                                                           StopToken stop) {
    CO_TRY_ASSIGN(const std::string path, assets_path(flow_id, version));
    co_return co_await client.fetch<VoiceFlowAssetsPage>(PlatformRequest::get(path), stop);
}

Task<PlatformResult<BytesAnswer>> download_flow_asset(PlatformClient client, std::string flow_id, int64_t version,
                                                      std::string asset_ref, StopToken stop) {
    CO_TRY_ASSIGN(const std::string assets, assets_path(flow_id, version));
    CO_TRY_ASSIGN(const std::string asset, path_segment("asset_ref", asset_ref));
    // Success means only that the answer has begun; the transfer can still fail in
    // `BytesAnswer::read`.
    co_return co_await client.fetch_bytes(PlatformRequest::get(fmt::format("{}/{}/bytes", assets, asset)), stop);
}

} // namespace tarnvel::platform
