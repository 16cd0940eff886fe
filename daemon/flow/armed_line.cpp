/*
 * Decides whether a line's call is answered by its bound flow. The database half reads the line's
 * settings and the stored definition; the disk half, run as a blocking job, parses the document
 * and checks its recordings. Either half gives nothing to let the call ring through, and the
 * exported coroutine joins them without changing that answer.
 */
#include "daemon/flow/armed_line.h"

#include "base/async/blocking.h"
#include "base/log.h"
#include "daemon/flow/asset_store.h"
#include "daemon/flow/clip_loader.h"
#include "flow/validation.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::flow"};
constexpr std::string_view load_failed = "cached flow failed to load — ringing through";

// The lookup runs from settings to flow id to stored row, and the row is handed on only when its
// owner is the user signed in.
Task<std::optional<StoredFlowDefinition>> bound_definition(Db db, AccountId line_id, Owner signed_in) {
    const auto line = co_await db.get_line_flow_settings(line_id.to_string());
    if (!line) {
        logger.warn("could not read line flow settings — ringing through",
                    {{"line_id", line_id}, {"err", line.error()}});
        co_return std::nullopt;
    }
    // An unarmed or unbound line is a normal state, so this is the one way out of the lookup that
    // logs nothing.
    if (!line->enabled || !line->active_flow_id) {
        co_return std::nullopt;
    }
    const std::string& flow_id = *line->active_flow_id;
    auto stored = co_await db.get_flow_definition(flow_id);
    if (!stored) {
        logger.warn("could not read flow definition — ringing through",
                    {{"line_id", line_id}, {"flow_id", flow_id}, {"err", stored.error()}});
    } else if (!*stored) {
        // The outer result says whether the read worked, the inner optional whether a row exists,
        // so the read must be tested first.
        logger.warn("line is bound to a flow that isn't cached — ringing through",
                    {{"line_id", line_id}, {"flow_id", flow_id}});
    } else if ((*stored)->owner_account_id != signed_in) {
        // Two absent owners compare equal: a flow stored without an owner answers only while
        // signed out. A flow of "ada" is refused both to "bob" and to nobody.
        logger.warn("bound flow belongs to a different platform account — ringing through",
                    {{"line_id", line_id}, {"flow_id", flow_id}});
    } else {
        co_return std::move(*stored);
    }
    co_return std::nullopt;
}

// Runs on the blocking path because it reads recordings from disk. Each refusal logs its own
// warning here, so the caller adds none for an empty answer.
std::optional<RunnableFlow> make_runnable(const StoredFlowDefinition& definition, AccountId line_id,
                                          const fs::path& cache_root) {
    auto flow = flow::load_flow_document(definition.yaml);
    if (!flow) {
        logger.warn(load_failed, {{"line_id", line_id}, {"flow_id", definition.id}, {"err", flow.error()}});
        return std::nullopt;
    }
    const auto directory = flow_version_dir(cache_root, definition.id, definition.version);
    if (!directory) {
        logger.warn("could not scope the flow asset cache — ringing through",
                    {{"line_id", line_id}, {"flow_id", definition.id}, {"err", directory.error()}});
        return std::nullopt;
    }
    // This must come before the playability check, which skips uncached recordings and would let a
    // flow with a missing file through.
    const auto missing = uncached_asset_refs(*directory, *flow);
    // One warning covers both causes: a flow that fails just for a text-only prompt logs an empty
    // missing_assets list.
    if (!missing.empty() || !text_only_prompt_nodes(*flow).empty()) {
        logger.warn(
            "armed line rang through — the flow can't run here (unsupported node, text-only prompt, or uncached audio)",
            {{"line_id", line_id}, {"flow_id", definition.id}, {"missing_assets", diagnostic(missing)}});
        return std::nullopt;
    }
    // A prompt that the call could not play would end it at once, before anyone could take it.
    if (const auto unplayable = unplayable_assets(*directory, *flow); !unplayable.empty()) {
        const auto refs = std::views::transform(unplayable, &UnplayableAsset::asset_ref);
        // The list names each refused recording, but err explains only the first of them.
        logger.warn("armed line rang through — the flow's audio can't be played here",
                    {{"line_id", line_id},
                     {"flow_id", definition.id},
                     {"unplayable_assets", diagnostic(std::vector(refs.begin(), refs.end()))},
                     {"err", unplayable.front().error.chain()}});
        return std::nullopt;
    }
    return RunnableFlow{std::move(*flow), definition, *directory};
}

} // namespace

Task<std::optional<RunnableFlow>> flow_for_armed_line(Db db, AccountId line_id, Owner signed_in, fs::path cache_root) {
    const auto definition = co_await bound_definition(db, line_id, signed_in);
    if (!definition) {
        co_return std::nullopt;
    }
    // The lambda borrows from this coroutine's frame, which stays alive until the job is awaited.
    auto runnable =
        co_await run_blocking("loading the flow", [&] { return make_runnable(*definition, line_id, cache_root); });
    // This catches a failure of the job itself. A flow that was refused arrives as a successful
    // result holding nothing and is passed on below.
    if (!runnable) {
        logger.warn(load_failed,
                    {{"line_id", line_id}, {"flow_id", definition->id}, {"err", runnable.error().chain()}});
        co_return std::nullopt;
    }
    co_return std::move(*runnable);
}

} // namespace tarnvel::daemon
