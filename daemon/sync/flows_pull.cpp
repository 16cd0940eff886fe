#include "daemon/sync/flows_pull.h"

#include "platform-client/flows.h"

#include <set>

namespace tarnvel::daemon {
namespace {

using platform::VoiceFlowRecord;

struct FlowsPullSummary {
    uint64_t cached = 0;
    uint64_t changed = 0;
    uint64_t pruned = 0;
};

/// RFC 3339, or "2024-05-01 10:00:00" in UTC; otherwise the epoch.
TimestampUs parse_published_at(std::string text) {
    constexpr std::string_view plain_form = "2024-05-01 10:00:00";
    if (text.size() == plain_form.size() && text[10] == ' ') {
        text[10] = 'T';
        text += 'Z';
    }
    return TimestampUs(std::chrono::microseconds(rfc3339_to_us(text).value_or(0)));
}

/// A listing that never ends would otherwise hold up the legs behind it for good. It is cut off by what it brings,
/// whatever the size of its pages: far more flows than any user publishes, or a long run of pages that bring none.
/// What it brought is kept, and only the prune is skipped, since it may not have named every flow.
constexpr uint64_t max_listed_flows = 100'000;
constexpr size_t max_empty_pages = 1000;

/// Each page is stored as it comes and held no longer: a listing may be far larger than the memory. The prune runs
/// only once the listing has ended properly and every flow is stored.
Task<Result<>> pull_published_flows(SyncContext context, FlowsPullSummary& summary) {
    std::vector<std::string> published;
    std::set<std::string> cursors;
    std::optional<std::string> after;
    size_t empty_pages = 0;
    do {
        if (summary.cached >= max_listed_flows) {
            co_return fail(Error(fmt::format("the platform listed more than {} flows", max_listed_flows))
                               .context("listing published flows from platform"));
        }
        if (empty_pages == max_empty_pages) {
            co_return fail(Error(fmt::format("the platform listed {} pages in a row without a flow", max_empty_pages))
                               .context("listing published flows from platform"));
        }
        CO_TRY_ASSIGN(auto page,
                      with_context(co_await platform::list_published_flows(context.client, after, context.stop),
                                   "listing published flows from platform"));
        if (context.is_over()) {
            co_return success;
        }
        summary.cached += page.items.size();
        empty_pages = page.items.empty() ? empty_pages + 1 : 0;
        for (VoiceFlowRecord& flow : page.items) {
            const StoredFlowDefinition definition{.id = flow.id,
                                                  .owner_account_id = context.owner,
                                                  .name = std::move(flow.name),
                                                  .version = flow.version,
                                                  .yaml = std::move(flow.yaml),
                                                  .updated_at = parse_published_at(std::move(flow.published_at))};
            CO_TRY_ASSIGN(const bool written, with_context(co_await context.db.upsert_flow_definition(definition),
                                                           "caching pulled flow definition"));
            summary.changed += written ? 1 : 0;
            published.push_back(std::move(flow.id));
        }
        after = std::move(page.next_after);
        if (after && !cursors.insert(*after).second) {
            co_return fail(
                Error("the platform repeated a page cursor").context("listing published flows from platform"));
        }
    } while (after);
    CO_TRY_ASSIGN(summary.pruned, with_context(co_await context.db.prune_flow_definitions(context.owner, published),
                                               "pruning stale flow definitions"));
    co_return success;
}

} // namespace

/// A listing that fails is told once, with what it stored before; what it stored is there to be used.
Task<bool> run_flows_leg(SyncContext context) {
    FlowsPullSummary summary;
    const auto pulled = co_await pull_published_flows(context, summary);
    const bool flows_changed = summary.changed + summary.pruned > 0;
    if (!pulled) {
        context.warn("pulling call-flow definitions failed", {{"err", pulled.error().chain()},
                                                              {"cached", summary.cached},
                                                              {"changed", summary.changed},
                                                              {"pruned", summary.pruned}});
    } else if (flows_changed) {
        sync_logger.info("pulled call-flow definitions from platform",
                         {{"cached", summary.cached}, {"changed", summary.changed}, {"pruned", summary.pruned}});
    }
    co_return flows_changed;
}

} // namespace tarnvel::daemon
