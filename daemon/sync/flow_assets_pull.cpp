#include "daemon/sync/flow_assets_pull.h"

#include "base/async/blocking.h"
#include "base/crypto.h"
#include "base/scope_exit.h"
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

/// What is written at once: fewer trips to the blocking pool.
constexpr size_t write_batch_bytes = 1 << 20;

/// A clip is as large as its manifest says, and may take as long as that needs on a slow link (16 KiB a second, which
/// is 128 kbit/s), and no longer: a platform that trickles it would otherwise hold the pulls, and a refresh that the
/// user asked for, for as long as it liked.
Instant clip_deadline(uint64_t byte_size) {
    constexpr uint64_t bytes_a_second = 16 << 10;
    return now() + 30s + saturating_seconds(byte_size / bytes_a_second);
}

/// One step of writing to the cache, on the blocking pool; the caller awaits it, so the job may borrow.
template <class Job>
Task<Result<typename BlockingResult<Job>::value_type>> cache_step(std::string what, Job job) {
    co_return with_context(co_await run_blocking(std::move(what), std::move(job)), "writing frozen asset to cache");
}

/// The clip goes to a file as it comes, which takes its name only once the hash is right. Not a byte past the size
/// that its manifest declares is written.
Task<Result<>> download_and_store(SyncContext context, FlowVersion flow, Asset asset) {
    const Instant deadline = clip_deadline(asset.byte_size);
    CO_TRY_ASSIGN(auto answer, with_context(co_await platform::download_flow_asset(
                                                context.client, flow.id, flow.version, asset.ref, context.stop),
                                            "downloading frozen asset bytes"));
    CO_TRY_ASSIGN(CachedAssetWriter file, co_await cache_step("creating a flow asset", [&] {
                      return CachedAssetWriter::create(flow.dir, asset.ref);
                  }));
    // Whatever happens below, a temporary goes on the blocking pool.
    const ScopeExit drop([&] { start_blocking("dropping a flow asset", [unused = std::move(file)] {}); });
    Hasher hash(HashAlgorithm::Sha256);
    std::string batch;
    uint64_t received = 0;
    for (bool ended = false; !ended;) {
        CO_TRY_ASSIGN(auto piece, with_context(co_await answer.read(deadline), "downloading frozen asset bytes"));
        ended = !piece;
        if (piece) {
            received += piece->size();
            if (received > asset.byte_size) {
                co_return fail("the clip is larger than the {} bytes that its manifest declares", asset.byte_size);
            }
            hash.update(*piece);
            batch += *piece;
        }
        if (batch.size() >= write_batch_bytes || (ended && !batch.empty())) {
            CO_TRY(co_await cache_step("writing a flow asset", [&] { return file.write(batch); }));
            batch.clear();
        }
    }
    if (const std::string got = hash.finish_hex(); got != asset.content_hash) {
        co_return fail("content hash mismatch (manifest {}, got {})", asset.content_hash, got);
    }
    co_return co_await cache_step("installing a flow asset", [&] { return file.commit(); });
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
    CO_TRY(co_await download_and_store(context, std::move(flow), std::move(asset)));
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
    CO_TRY_ASSIGN(const auto flows, with_context(co_await context.db.list_flow_versions(context.owner),
                                                 "listing cached flow definitions for asset pull"));
    FlowAssetsPullSummary summary;
    for (const StoredFlowVersion& flow : flows) {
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
