/*
 * Works out a flow's status in stages: parse the document, look for prompts without recordings,
 * then check the cache. A document that fails to load stops at the first stage with its problems
 * and all flags false.
 */
#include "daemon/flow/readiness.h"

#include "daemon/flow/asset_store.h"
#include "daemon/flow/clip_loader.h"
#include "flow/validation.h"

namespace tarnvel::daemon {

FlowStatus flow_readiness(const fs::path& cache_root, const StoredFlowDefinition& definition) {
    const auto flow = flow::load_flow_document(definition.yaml);
    if (!flow) {
        return {.errors = flow.error().problems};
    }
    const bool all_recorded = text_only_prompt_nodes(*flow).empty();
    const auto directory = flow_version_dir(cache_root, definition.id, definition.version);
    FlowStatus status{.valid = true, .runnable = all_recorded};
    // With an id that can't form a path nothing can be cached, so every reference is reported
    // missing.
    status.missing_assets = directory ? uncached_asset_refs(*directory, *flow) : flow_asset_refs(*flow);
    if (directory) {
        for (UnplayableAsset& asset : unplayable_assets(*directory, *flow)) {
            status.unplayable_assets.push_back(std::move(asset.asset_ref));
        }
    }
    // Missing files don't count against playable: a flow whose one recording is uncached is
    // playable but not ready.
    status.playable = all_recorded && status.unplayable_assets.empty();
    status.ready = status.playable && status.missing_assets.empty();
    return status;
}

} // namespace tarnvel::daemon
