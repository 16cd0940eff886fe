#include "daemon/sync/row_uploads.h"

#include "daemon/sync/account_items.h"
#include "daemon/sync/flow_trace.h"

namespace tarnvel::daemon {
namespace {

template <class Row>
Result<std::vector<Row>> listed(Result<std::vector<Row>> rows, std::string_view resource) {
    return with_context(with_context(std::move(rows), "listing unsynced {}", resource), "select_unsynced");
}

/// `mark` runs only once the platform has the items. Its failure says "marking … synced", within `mark_step` for the
/// resources whose errors name that step as well.
template <class Item>
Shipped send_and_mark(SyncContext context, std::string_view resource, std::vector<Item> items, Task<Result<>> mark,
                      DataEntity changed, std::optional<std::string_view> mark_step) {
    const size_t count = items.size();
    CO_TRY_ASSIGN(const auto answer, co_await platform::sync_items(context.client, std::move(items), context.stop));
    auto marked = with_context(co_await std::move(mark), "marking {} synced", resource);
    CO_TRY(mark_step ? with_context(std::move(marked), "{}", *mark_step) : std::move(marked));
    context.bus.publish_change(changed);
    sync_logger.debug("uploader: chunk synced",
                      {{"resource", resource}, {"accepted", answer.accepted}, {"skipped", answer.skipped}});
    co_return count;
}

std::string wire_text(DescribedEnum auto value) {
    return std::string(to_text(value));
}

template <DescribedEnum E>
std::optional<std::string> wire_text(std::optional<E> value) {
    return value ? std::optional(wire_text(*value)) : std::nullopt;
}

platform::CallSyncItem call_item(const CallRecord& call, std::vector<platform::FlowStepItem> trace) {
    return {.source_id = call.id,
            .account_id = call.account_id,
            .direction = wire_text(call.direction),
            .party = call.party,
            .ring_at = call.ring_at,
            .answer_at = call.answer_at,
            .end_at = call.end_at,
            .duration_ms = call.duration_ms,
            .disposition = wire_text(call.disposition),
            .end_reason = wire_text(call.end_reason),
            .error = call.error,
            .transfer_target = call.transfer_target,
            .codec = wire_text(call.codec),
            .flow_id = call.flow_id,
            .flow_name = call.flow_name,
            .flow_outcome = wire_text(call.flow_outcome),
            .flow_steps = std::move(trace)};
}

Task<Result<std::vector<CallRecord>>> list_calls(SyncContext context, uint32_t limit) {
    co_return listed(co_await context.db.list_unsynced_calls(context.owner, limit), "calls");
}

Shipped sync_calls_chunk(SyncContext context, std::vector<CallRecord> calls) {
    std::vector<platform::CallSyncItem> items;
    std::vector<CallId> ids;
    for (const CallRecord& call : calls) {
        items.push_back(call_item(call, co_await read_flow_trace(context.db, call, context.owner)));
        ids.push_back(call.id);
    }
    co_return co_await send_and_mark(context, "calls", std::move(items), context.db.mark_calls_synced(ids),
                                     DataEntity::Calls, std::nullopt);
}

Task<Result<std::vector<TranscriptSegment>>> list_transcripts(SyncContext context, uint32_t limit) {
    co_return listed(co_await context.db.list_unsynced_transcripts(context.owner, limit), "transcripts");
}

Shipped sync_transcripts_chunk(SyncContext context, std::vector<TranscriptSegment> lines) {
    std::vector<platform::TranscriptSyncItem> items;
    std::vector<int64_t> ids;
    for (const TranscriptSegment& line : lines) {
        items.push_back({.source_id = std::to_string(line.id),
                         .call_source_id = line.call_id,
                         .channel = wire_text(line.channel),
                         .ts_ms = line.ts_ms,
                         .end_ms = line.end_ms,
                         .text = line.text});
        ids.push_back(line.id);
    }
    co_return co_await send_and_mark(context, "transcripts", std::move(items), context.db.mark_transcripts_synced(ids),
                                     DataEntity::Calls, "mark_synced");
}

Task<Result<std::vector<AccountSyncRecord>>> list_accounts(SyncContext context, uint32_t limit) {
    co_return listed(co_await context.db.list_unsynced_accounts(context.owner, limit), "accounts");
}

Shipped sync_accounts_chunk(SyncContext context, std::vector<AccountSyncRecord> accounts) {
    std::vector<platform::AccountSyncItem> items;
    std::ranges::transform(accounts, std::back_inserter(items), to_account_item);
    co_return co_await send_and_mark(context, "accounts", std::move(items), context.db.mark_accounts_synced(accounts),
                                     DataEntity::Accounts, "mark_synced");
}

} // namespace

Tick calls_upload() {
    return [refusals = std::make_shared<Refusals<CallRecord>>()](SyncContext context) {
        return upload_backlog<CallRecord>(
            {.list = list_calls, .send = sync_calls_chunk, .refusals = refusals, .resource = "calls"},
            std::move(context));
    };
}

Tick transcripts_upload() {
    return [refusals = std::make_shared<Refusals<TranscriptSegment>>()](SyncContext context) {
        return upload_backlog<TranscriptSegment>(
            {.list = list_transcripts, .send = sync_transcripts_chunk, .refusals = refusals, .resource = "transcripts"},
            std::move(context));
    };
}

Tick accounts_upload() {
    return [refusals = std::make_shared<Refusals<AccountSyncRecord>>()](SyncContext context) {
        return upload_backlog<AccountSyncRecord>(
            {.list = list_accounts, .send = sync_accounts_chunk, .refusals = refusals, .resource = "accounts"},
            std::move(context));
    };
}

} // namespace tarnvel::daemon
