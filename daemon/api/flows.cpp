/*
 * Answers requests about stored call flows by joining three things: the definition in the
 * database, the flow parsed from its YAML, and the clips cached on this device. Database reads are
 * awaited in the handlers, while work that parses YAML or touches clip files goes through
 * run_blocking, mostly by way of inspect. A lookup by id passes through load_flow_definition
 * first, so ownership is settled before the disk is looked at. Refusals travel back through
 * CO_TRY_ASSIGN, which ends the handler early.
 */
#include "daemon/api/flows.h"

#include "base/async/blocking.h"
#include "daemon/api/owner_scope.h"
#include "daemon/flow/asset_store.h"
#include "daemon/flow/clip_loader.h"
#include "daemon/flow/flow_json.h"
#include "daemon/flow_audio/clips.h"
#include "flow/reader.h"

namespace tarnvel::daemon {
namespace {

struct AssetView {
    std::string asset_ref;
    bool cached = false;
    /// The ids of the nodes that play it.
    std::vector<std::string> used_by;
    std::optional<std::string> transcript;
    /// Why a cached clip cannot be played.
    std::optional<std::string> error;
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(AssetView, (), (asset_ref, cached, used_by, transcript, error))

/// Reading a flow looks at the disk, and takes as long as its author has made it.
template <class Job>
Task<Result<std::invoke_result_t<Job>, Refusal>> inspect(Job job) {
    // Callers pass lambdas that capture by reference. That holds because they await this at once,
    // so their frame, and what the lambda refers to, outlives the job.
    co_return or_500(co_await run_blocking("reading the flow", std::move(job)), "reading the flow failed");
}

/// Does not wait for the stored sign-in to be restored.
Task<Result<StoredFlowDefinition, Refusal>> load_flow_definition(ApiState state, std::string id) {
    const Owner owner = state.platform.platform_account_id();
    CO_TRY_ASSIGN(auto definition,
                  or_500(co_await state.db.get_flow_definition(id), "get_flow_definition failed", {{"id", id}}));
    // Someone else's flow gets the same answer as a missing one, so the reply does not reveal that
    // the id exists. While signed out the owner is empty and matches only definitions that have no
    // owner.
    if (!definition || definition->owner_account_id != owner) {
        co_return refuse(Status::not_found, "flow not found");
    }
    co_return std::move(*definition);
}

/// A flow whose id is no path segment has nothing cached.
AssetView asset_view(const flow::Flow& flow, const std::string& asset_ref, const Result<fs::path>& directory) {
    // The test of directory comes first and guards the dereference. It also means that a true
    // cached implies a usable directory, which the read below relies on.
    AssetView view{asset_ref, directory && is_asset_cached(*directory, asset_ref)};
    if (view.cached) {
        if (const auto clip = read_cached_clip(*directory, asset_ref); !clip) {
            view.error = clip.error().chain();
        }
    }
    for (const auto& [node_id, node] : flow.nodes) {
        // get_if gives null both for a null prompt and for one of another kind, so nodes without
        // an audio prompt drop out here.
        const auto* prompt = std::get_if<flow::AudioPrompt>(flow::prompt_of(node));
        if (prompt && prompt->audio == asset_ref) {
            view.used_by.push_back(node_id);
            // The first node that plays the clip supplies the transcript. If nodes a and b both
            // play it with different texts, used_by lists both and a's text is shown.
            if (!view.transcript) {
                view.transcript = prompt->transcript;
            }
        }
    }
    return view;
}

Json flow_summary(const fs::path& cache_root, const StoredFlowDefinition& definition) {
    Json summary = serialize_flow_definition(definition);
    summary.set("status", flow_readiness(cache_root, definition));
    return summary;
}

Json flow_detail(const fs::path& cache_root, const StoredFlowDefinition& definition) {
    Json detail = flow_summary(cache_root, definition);
    const auto flow = flow::parse_flow_yaml(definition.yaml);
    // YAML that does not parse still yields a detail with the summary's fields, an empty asset
    // list and an empty flow, so a client can show the broken flow instead of getting an error.
    if (!flow) {
        return detail.set("assets", Json::array()).set("flow", Json());
    }
    // The result is passed on unopened: if no directory can be formed, each asset is still listed,
    // as not cached.
    const auto directory = flow_version_dir(cache_root, definition.id, definition.version);
    std::vector<AssetView> assets;
    for (const std::string& asset_ref : flow_asset_refs(*flow)) {
        assets.push_back(asset_view(*flow, asset_ref, directory));
    }
    return detail.set("assets", assets).set("flow", serialize_flow(*flow));
}

bool uses_clip(const StoredFlowDefinition& definition, const std::string& asset_ref) {
    const auto flow = flow::parse_flow_yaml(definition.yaml);
    // The binary search needs flow_asset_refs to return its references in ascending order; a
    // change to that order would make clips that are in use go unfound. A flow that does not parse
    // uses no clip.
    return flow && std::ranges::binary_search(flow_asset_refs(*flow), asset_ref);
}

} // namespace

Result<fs::path, Refusal> flow_asset_store() {
    return or_500(flow_assets_dir(), "flow asset store unavailable");
}

Task<Result<FlowStatus, Refusal>> flow_status(fs::path cache_root, StoredFlowDefinition definition) {
    co_return co_await inspect([&] { return flow_readiness(cache_root, definition); });
}

Task<Reply> list_flows_handler(ApiState state) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const fs::path cache_root, flow_asset_store());
    CO_TRY_ASSIGN(const auto definitions,
                  or_500(co_await state.db.list_flow_definitions(owner), "list_flow_definitions failed"));
    // The whole list is examined in one blocking job, so its time grows with the number of flows.
    co_return co_await inspect([&] {
        Json::Array summaries;
        for (const StoredFlowDefinition& definition : definitions) {
            summaries.push_back(flow_summary(cache_root, definition));
        }
        return json(std::move(summaries));
    });
}

Task<Reply> get_flow_handler(ApiState state, std::string id) {
    CO_TRY_ASSIGN(const auto definition, co_await load_flow_definition(state, std::move(id)));
    CO_TRY_ASSIGN(const fs::path cache_root, flow_asset_store());
    co_return co_await inspect([&] { return json(flow_detail(cache_root, definition)); });
}

Task<Reply> flow_asset_handler(ApiState state, std::string id, std::string asset_ref) {
    CO_TRY_ASSIGN(const auto definition, co_await load_flow_definition(state, id));
    // The reference comes from the request, so it must be one the flow names before it is used to
    // look for a file.
    CO_TRY_ASSIGN(const bool used, co_await inspect([&] { return uses_clip(definition, asset_ref); }));
    if (!used) {
        co_return refuse(Status::not_found, "no such clip in this flow");
    }
    CO_TRY_ASSIGN(const fs::path cache_root, flow_asset_store());
    CO_TRY_ASSIGN(const fs::path directory, or_500(flow_version_dir(cache_root, definition.id, definition.version),
                                                   "flow asset scope failed", {{"id", id}}));
    // Declared outside the job so that two kinds of failure stay apart: run_blocking reports that
    // the task failed, while this holds what became of the clip. It can end as an error, as
    // success without a value, or as the WAV bytes.
    Result<std::optional<std::string>> prepared;
    const auto prepare = [&] { prepared = prepare_flow_clip(directory, asset_ref); };
    CO_TRY(or_500(co_await run_blocking("decoding the clip", prepare), "flow asset decode task failed", {{"id", id}}));
    if (!prepared && is_refused_clip(prepared.error())) {
        // The file is at fault, not this device, so the client is told why, as a call would have found it.
        api_logger.warn("flow asset decode failed", {{"id", id}, {"err", prepared.error().chain()}});
        co_return refuse(Status::unprocessable_entity, prepared.error().chain());
    }
    // Refused clips have left with a 422 by now, so an error that remains is answered with a 500.
    CO_TRY_ASSIGN(auto wav, or_500(std::move(prepared), "flow asset decode failed", {{"id", id}}));
    // Success without a value means that the clip is not on this device, which is a 404 and not a
    // failure.
    if (!wav) {
        co_return refuse(Status::not_found, "clip not synced to this device");
    }
    co_return Response{
        .headers = {{"content-type", "audio/wav"}, {"content-disposition", "inline; filename=\"clip.wav\""}},
        .body = std::move(*wav)};
}

} // namespace tarnvel::daemon
