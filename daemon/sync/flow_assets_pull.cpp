#include "daemon/sync/flow_assets_pull.h"

#include "base/async/blocking.h"
#include "base/crypto.h"
#include "daemon/flow/asset_store.h"
#include "platform-client/flows.h"

namespace tarnvel::daemon {
namespace {

using Asset = platform::VoiceFlowVersionAsset;

struct FlowAssetsPullSummary {
    uint64_t downloaded = 0;
    uint64_t failed = 0;
};

struct FlowVersion {
    std::string id;
    int64_t version;
    fs::path dir;
};

Result<> verify_and_store(const fs::path& version_dir, const Asset& asset, std::string_view bytes) {
    if (const std::string hash = hash_hex(HashAlgorithm::Sha256, bytes); hash != asset.content_hash) {
        return fail("content hash mismatch (manifest {}, got {})", asset.content_hash, hash);
    }
    return with_context(store_cached_asset(version_dir, asset.ref, bytes), "writing frozen asset to cache");
}

/// False when the cache has it already.
Task<Result<bool>> pull_asset(SyncContext context, FlowVersion flow, Asset asset) {
    // The reference goes into a request that carries the token.
    CO_TRY(validate_path_segment("asset ref", asset.ref));
    CO_TRY_ASSIGN(const bool cached, co_await run_blocking("looking for a flow asset",
                                                           [&] { return is_asset_cached(flow.dir, asset.ref); }));
    if (cached || context.is_over()) {
        co_return false;
    }
    CO_TRY_ASSIGN(const std::string bytes,
                  with_context(co_await platform::download_flow_asset(context.client, flow.id, flow.version, asset.ref,
                                                                      context.stop),
                               "downloading frozen asset bytes"));
    CO_TRY(co_await run_blocking("storing a flow asset", [&] { return verify_and_store(flow.dir, asset, bytes); }));
    co_return true;
}

Task<> pull_version(SyncContext context, FlowVersion flow, FlowAssetsPullSummary& summary) {
    const LogField flow_id{"flow_id", flow.id};
    const LogField version{"version", flow.version};
    const auto manifest = co_await platform::list_flow_assets(context.client, flow.id, flow.version, context.stop);
    if (!manifest) {
        context.warn("listing frozen assets failed — skipping this flow",
                     {flow_id, version, {"err", manifest.error()}});
        co_return;
    }
    for (const Asset& asset : manifest->assets) {
        const auto installed = co_await pull_asset(context, flow, asset);
        summary.downloaded += installed.value_or(false) ? 1 : 0;
        if (context.is_over()) {
            co_return;
        }
        if (!installed) {
            ++summary.failed;
            sync_logger.warn("caching frozen asset failed",
                             {flow_id, version, {"asset", asset.ref}, {"err", installed.error().chain()}});
        }
    }
}

Task<Result<FlowAssetsPullSummary>> pull_flow_assets(SyncContext context, fs::path cache_root) {
    CO_TRY_ASSIGN(const auto flows, with_context(co_await context.db.list_flow_definitions(context.owner),
                                                 "listing cached flow definitions for asset pull"));
    FlowAssetsPullSummary summary;
    for (const StoredFlowDefinition& flow : flows) {
        const auto dir = flow_version_dir(cache_root, flow.id, flow.version);
        if (!dir) {
            sync_logger.warn("could not scope flow asset cache — skipping",
                             {{"flow_id", flow.id}, {"version", flow.version}, {"err", dir.error().chain()}});
        } else if (!context.is_over()) {
            co_await pull_version(context, {flow.id, flow.version, *dir}, summary);
        }
    }
    co_return summary;
}

} // namespace

Task<bool> run_flow_audio_leg(SyncContext context) {
    const auto cache_root = flow_assets_dir();
    if (!cache_root) {
        sync_logger.warn("flow asset cache unavailable — skipping audio pull", {{"err", cache_root.error().chain()}});
        co_return false;
    }
    const auto summary = co_await pull_flow_assets(context, *cache_root);
    if (!summary) {
        sync_logger.warn("pulling frozen call-flow audio failed", {{"err", summary.error().chain()}});
        co_return false;
    }
    if (summary->downloaded + summary->failed > 0) {
        sync_logger.info("pulled frozen call-flow audio from platform",
                         {{"downloaded", summary->downloaded}, {"failed", summary->failed}});
    }
    co_return summary->downloaded > 0;
}

} // namespace tarnvel::daemon
