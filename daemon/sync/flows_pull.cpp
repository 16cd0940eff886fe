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

/// Far more pages than any user's flows fill. A listing that never ends would otherwise hold up the legs and the
/// uploader behind it for good.
constexpr size_t max_flow_pages = 1000;

Task<Result<std::vector<VoiceFlowRecord>>> list_every_page(SyncContext context) {
    std::vector<VoiceFlowRecord> flows;
    std::set<std::string> cursors;
    std::optional<std::string> after;
    do {
        if (cursors.size() == max_flow_pages) {
            co_return fail("the platform listed more than {} pages", max_flow_pages);
        }
        CO_TRY_ASSIGN(auto page, co_await platform::list_published_flows(context.client, after, context.stop));
        std::ranges::move(page.items, std::back_inserter(flows));
        after = std::move(page.next_after);
        if (after && !cursors.insert(*after).second) {
            co_return fail("the platform repeated a page cursor");
        }
    } while (after);
    co_return flows;
}

Task<Result<FlowsPullSummary>> pull_published_flows(SyncContext context) {
    CO_TRY_ASSIGN(const auto flows,
                  with_context(co_await list_every_page(context), "listing published flows from platform"));
    if (context.is_over()) {
        co_return FlowsPullSummary();
    }
    FlowsPullSummary summary{.cached = flows.size()};
    std::vector<std::string> published;
    for (const VoiceFlowRecord& flow : flows) {
        const StoredFlowDefinition definition{.id = flow.id,
                                              .owner_account_id = context.owner,
                                              .name = flow.name,
                                              .version = flow.version,
                                              .yaml = flow.yaml,
                                              .updated_at = parse_published_at(flow.published_at)};
        CO_TRY_ASSIGN(const bool written, with_context(co_await context.db.upsert_flow_definition(definition),
                                                       "caching pulled flow definition"));
        summary.changed += written ? 1 : 0;
        published.push_back(flow.id);
    }
    CO_TRY_ASSIGN(summary.pruned, with_context(co_await context.db.prune_flow_definitions(context.owner, published),
                                               "pruning stale flow definitions"));
    co_return summary;
}

} // namespace

Task<bool> run_flows_leg(SyncContext context) {
    const auto summary = co_await pull_published_flows(context);
    if (!summary) {
        context.warn("pulling call-flow definitions failed", {{"err", summary.error().chain()}});
        co_return false;
    }
    const bool flows_changed = summary->changed + summary->pruned > 0;
    if (flows_changed) {
        sync_logger.info("pulled call-flow definitions from platform",
                         {{"cached", summary->cached}, {"changed", summary->changed}, {"pruned", summary->pruned}});
    }
    co_return flows_changed;
}

} // namespace tarnvel::daemon
