/*
 * Fetches the platform's accounts, merges them into the database and brings the lines into step.
 * The accounts are listed before the merge, because comparing with that earlier state shows which
 * lines must stop; starting is left to load_accounts_in_scope, after the stops. When the fetch,
 * the listing or the merge fails, that is logged and no line is touched.
 */
#include "daemon/sync/accounts_pull.h"

#include "daemon/sip/account_load.h"
#include "daemon/sync/account_items.h"

namespace tarnvel::daemon {
namespace {

Task<Result<std::vector<AccountSyncRecord>>> fetch_accounts(SyncContext context) {
    CO_TRY_ASSIGN(const auto page, with_context(co_await platform::list_voice_accounts(context.client, context.stop),
                                                "listing accounts from platform"));
    std::vector<AccountSyncRecord> accounts;
    for (const auto& item : page.items) {
        // An item whose id is no UUID is dropped without failing the rest.
        if (auto account = from_account_item(item)) {
            accounts.push_back(std::move(*account));
        }
    }
    co_return accounts;
}

Task<> stop_withdrawn_lines(SipManager sip, Db db, std::vector<SipAccountSettings> before_merge) {
    for (const SipAccountSettings& before : before_merge) {
        // The result has two layers: an error means that the read failed, and this line is left as
        // it was; an empty optional means that the account is gone.
        const auto account = co_await db.get_account(before.id);
        if (!account) {
            sync_logger.warn("reading a pulled account failed",
                             {{"account_id", before.id}, {"err", account.error().chain()}});
        } else if (!*account) {
            co_await sip.forget_account(before.id);
        } else if (before.enabled && !(*account)->enabled) {
            // Reached only on the step from enabled to disabled; an account disabled both before
            // and after the merge is passed over.
            co_await sip.shutdown_sip_runtime(before.id);
        }
    }
}

/// Gives the number of rows merged.
Task<Result<uint64_t>> pull_accounts(SipManager sip, SyncContext context) {
    CO_TRY_ASSIGN(auto pulled, co_await fetch_accounts(context));
    CO_TRY_ASSIGN(auto before_merge, with_context(co_await context.db.list_accounts(), "merging pulled accounts"));
    // The context may have ended during the fetch. Then nothing is written, and the 0 makes the
    // caller skip the loading as well.
    if (context.is_over()) {
        co_return 0;
    }
    CO_TRY_ASSIGN(const uint64_t merged,
                  with_context(co_await context.db.merge_pulled_accounts(std::move(pulled), context.owner),
                               "merging pulled accounts"));
    if (merged > 0) {
        context.bus.publish_change(DataEntity::Accounts);
        co_await stop_withdrawn_lines(sip, context.db, std::move(before_merge));
    }
    co_return merged;
}

} // namespace

Task<> run_accounts_leg(SipManager sip, SyncContext context) {
    const auto merged = co_await pull_accounts(sip, context);
    if (!merged) {
        context.warn("pulling SIP account config failed", {{"err", merged.error().chain()}});
    } else if (*merged > 0) {
        sync_logger.info("pulled SIP account config from platform", {{"merged", *merged}});
        // Also when the stop has come meanwhile: the next pull would find nothing new, and load nothing.
        co_await load_accounts_in_scope(sip);
    }
}

} // namespace tarnvel::daemon
