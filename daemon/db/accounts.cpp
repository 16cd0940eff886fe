/*
 * Keeps phone lines in the accounts table and in step with a remote copy. A local edit moves
 * updated_at_us and clears synced_at, which lists the row for upload unless its policy is local.
 * An uploaded row is marked as synced only while its updated_at_us is still the uploaded one.
 * Deleting an account that syncs leaves a tombstone, a row with deleted_at set, so that the
 * deletion can be uploaded too. Pulled records are merged by comparing updated_at_us.
 */
#include "daemon/db/accounts.h"

#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

// Hides tombstones from the account getters and lists. The text in `rest` follows a WHERE clause,
// so a further condition has to start with AND.
std::string select_live(std::string_view rest) {
    return fmt::format("SELECT {} FROM accounts WHERE deleted_at IS NULL {}", sql::column_names<SipAccountSettings>(),
                       rest);
}

SipAccountSettings map_account_row(sql::Row& row) {
    // The id is parsed as text first, which puts the reason for a malformed one into the error.
    // This relies on the id being the first column.
    if (const auto id = Uuid::parse(row.at<std::string>(0)); !id) {
        row.reject(Error(fmt::format("bad account id in row: {}", id.error())));
    }
    return row.next<SipAccountSettings>();
}

// Gives true when a tombstone was left, so deleting a local account gives false. The UPDATE has to
// come first: it sets deleted_at on the accounts that sync, and the DELETE, which takes only live
// rows, then passes over them. The other way round, no row would be left to become a tombstone.
Result<bool> delete_account_row(sql::Connection& db, AccountId id) {
    const Timestamp now = utc_now();
    TRY_ASSIGN(const uint64_t tombstones,
               db.execute("UPDATE accounts SET deleted_at = ?, updated_at_us = ?, synced_at = NULL "
                          "WHERE id = ? AND deleted_at IS NULL AND sync_policy IN ('config', 'config_secret')",
                          {to_rfc3339(now), now, id}));
    TRY(db.run("DELETE FROM accounts WHERE id = ? AND deleted_at IS NULL", {id}));
    return tombstones > 0;
}

// Matches updated_at_us as well as the id, so that an edit made during the upload is not taken for
// synced. If state 100 was uploaded and the row now stands at 120, nothing changes and the row
// stays listed for upload. An acknowledged tombstone is removed for good.
Result<> acknowledge(sql::Connection& db, const AccountSyncRecord& uploaded) {
    if (uploaded.deleted) {
        return db.run("DELETE FROM accounts WHERE id = ? AND updated_at_us = ? AND deleted_at IS NOT NULL",
                      {uploaded.id, uploaded.updated_at_us});
    }
    return db.run("UPDATE accounts SET synced_at = ? "
                  "WHERE id = ? AND updated_at_us = ? AND deleted_at IS NULL AND synced_at IS NULL",
                  {to_rfc3339(utc_now()), uploaded.id, uploaded.updated_at_us});
}

/// Gives the number of rows changed.
Result<uint64_t> merge(sql::Connection& db, const AccountSyncRecord& pulled, const std::string& owner, Timestamp now) {
    // A tie goes to the local row: against a local 100, a pulled 100 is dropped and a pulled 101
    // is written. A row of another owner stays whatever its age. A row without an owner is judged
    // by age alone, because comparing NULL with != is never true in SQL.
    TRY_ASSIGN(
        const bool keeps_local_row,
        db.one<bool>("SELECT COUNT(*) FROM accounts WHERE id = ? AND (updated_at_us >= ? OR owner_account_id != ?)",
                     {pulled.id, pulled.updated_at_us, owner}));
    if (keeps_local_row) {
        return 0;
    }
    if (pulled.deleted) {
        return db.execute("DELETE FROM accounts WHERE id = ?", {pulled.id});
    }
    // Setting synced_at keeps a state that has just been pulled from being listed for upload
    // again.
    sql::Columns columns = sql::columns_of(pulled, {{"synced_at", to_rfc3339(now)}, {"deleted_at", std::nullopt}});
    // The table has no such column to write: `deleted` is worked out from deleted_at when records
    // are listed.
    std::erase_if(columns, [](const auto& column) { return column.first == "deleted"; });
    TRY(db.upsert("accounts", columns,
                  {{"sync_policy", SyncPolicy::Config}, {"created_at_us", now}, {"owner_account_id", owner}}));
    return 1;
}

// Gives false when no live account has both this id and this owner.
Result<bool> update_account_row(sql::Connection& db, const SipAccountSettings& account, const Owner& owner) {
    const sql::Columns columns = sql::columns_of(account, {{"updated_at_us", utc_now()}, {"synced_at", std::nullopt}});
    std::vector<std::string> assignments;
    sql::Values values;
    // The first column is the id. It picks the row and is not assigned.
    for (const auto& [name, value] : std::span(columns).subspan(1)) {
        assignments.push_back(fmt::format("{} = ?", name));
        values.push_back(value);
    }
    // The placeholders are filled by position: the assigned values, then the id, then the owner.
    values.insert(values.end(), {account.id, owner});
    TRY_ASSIGN(const uint64_t changed,
               db.execute(fmt::format("UPDATE accounts SET {} WHERE id = ? AND deleted_at IS NULL AND "
                                      "owner_account_id IS ?",
                                      fmt::join(assignments, ", ")),
                          values));
    return changed > 0;
}

} // namespace

Result<> upsert_account_row(sql::Connection& db, const SipAccountSettings& account, const Owner& owner) {
    const Timestamp now = utc_now();
    // A tombstone passes to the new owner here, before the upsert clears deleted_at. After that it
    // could not be told from a live row, whose owner this statement leaves alone.
    TRY(db.run("UPDATE accounts SET owner_account_id = ? WHERE id = ? AND deleted_at IS NOT NULL",
               {owner, account.id}));
    return db.upsert(
        "accounts",
        sql::columns_of(account, {{"updated_at_us", now}, {"synced_at", std::nullopt}, {"deleted_at", std::nullopt}}),
        {{"created_at_us", now}, {"owner_account_id", owner}});
}

Task<Result<std::optional<SipAccountSettings>>> Db::get_account(AccountId id) const {
    return state_->first("get_account", select_live("AND id = ?"), {id}, map_account_row);
}

Task<Result<std::optional<SipAccountSettings>>> Db::get_account_scoped(AccountId id, Owner owner) const {
    // IS also matches when both sides are NULL, so an empty owner finds the accounts without one.
    // With = it would find none.
    return state_->first("get_account_scoped", select_live("AND id = ? AND owner_account_id IS ?"), {id, owner},
                         map_account_row);
}

Task<Result<std::vector<SipAccountSettings>>> Db::list_accounts() const {
    // The rowid settles the order of accounts created in the same microsecond.
    return state_->all("list_accounts", select_live("ORDER BY created_at_us, rowid"), {}, map_account_row);
}

Task<Result<std::vector<SipAccountSettings>>> Db::list_accounts_scoped(Owner owner) const {
    return state_->all("list_accounts_scoped", select_live("AND owner_account_id IS ? ORDER BY created_at_us, rowid"),
                       {owner}, map_account_row);
}

Task<Result<>> Db::upsert_account(SipAccountSettings account, Owner owner) const {
    auto write = state_->run("upsert_account", [=](sql::Connection& db) {
        return db.transaction([&] { return upsert_account_row(db, account, owner); });
    });
    // The lambda holds its own copy of the account, so the policy can still be read here. A local
    // account has nothing to upload and wakes nobody.
    return account.sync_policy == SyncPolicy::Local ? std::move(write) : then_wake(std::move(write), accounts_wake());
}

Task<Result<bool>> Db::update_account(SipAccountSettings account, Owner owner) const {
    return state_->run("update_account", [=, wake = accounts_wake()](sql::Connection& db) {
        const auto updated = update_account_row(db, account, owner);
        // A failed update and one that found no row both count as false here, and neither gives
        // the waiter any work.
        if (updated.value_or(false) && account.sync_policy != SyncPolicy::Local) {
            wake.notify();
        }
        return updated;
    });
}

Task<Result<bool>> Db::delete_account(AccountId id) const {
    return state_->run("delete_account", [id, wake = accounts_wake()](sql::Connection& db) {
        const auto left_tombstone = delete_account_row(db, id);
        if (left_tombstone.value_or(false)) {
            wake.notify();
        }
        return left_tombstone;
    });
}

Task<Result<bool>> Db::account_backed_up(AccountId id) const {
    return state_->one<bool>("account_backed_up",
                             "SELECT COUNT(*) FROM accounts "
                             "WHERE id = ? AND deleted_at IS NULL AND sync_policy != 'local' AND synced_at IS NOT NULL",
                             {id});
}

Task<Result<int64_t>> Db::count_hidden_accounts(Owner owner) const {
    // IS NOT treats NULL as a value: for a given owner the accounts without an owner count as
    // hidden, and for an empty owner those that have one do.
    return state_->one<int64_t>("count_hidden_accounts",
                                "SELECT COUNT(*) FROM accounts WHERE owner_account_id IS NOT ? AND deleted_at IS NULL",
                                {owner});
}

Task<Result<int64_t>> Db::count_unclaimed_accounts() const {
    return state_->one<int64_t>("count_unclaimed_accounts",
                                "SELECT COUNT(*) FROM accounts WHERE owner_account_id IS NULL AND deleted_at IS NULL");
}

// The sync columns stay as they are. A claimed row that was never synced now has the owner that
// list_unsynced_accounts asks for, and is listed there if its policy allows.
Task<Result<uint64_t>> Db::claim_unclaimed_accounts(std::string owner) const {
    return state_->execute(
        "claim_unclaimed_accounts",
        "UPDATE accounts SET owner_account_id = ? WHERE owner_account_id IS NULL AND deleted_at IS NULL", {owner});
}

// Tombstones are listed too, with `deleted` set. The inner SELECT computes that field so that the
// outer one can name it like a real column. The oldest change comes first.
Task<Result<std::vector<AccountSyncRecord>>> Db::list_unsynced_accounts(std::string owner, uint32_t limit) const {
    return state_->readable("list_unsynced_accounts", "accounts",
                            fmt::format("SELECT {} FROM (SELECT *, deleted_at IS NOT NULL AS deleted FROM accounts) "
                                        "WHERE synced_at IS NULL AND sync_policy IN ('config', 'config_secret') "
                                        "AND owner_account_id = ? ORDER BY updated_at_us",
                                        sql::column_names<AccountSyncRecord>()),
                            {owner}, sql::map_in_order<AccountSyncRecord>, limit);
}

Task<Result<>> Db::mark_accounts_synced(std::vector<AccountSyncRecord> uploaded) const {
    return state_->run("mark_accounts_synced", [uploaded = std::move(uploaded)](sql::Connection& db) {
        // The first failure ends the loop and is handed to the transaction as its result.
        return db.transaction([&]() -> Result<> {
            for (const AccountSyncRecord& account : uploaded) {
                TRY(acknowledge(db, account));
            }
            return {};
        });
    });
}

Task<Result<uint64_t>> Db::merge_pulled_accounts(std::vector<AccountSyncRecord> pulled, std::string owner) const {
    return state_->run("merge_pulled_accounts", [pulled = std::move(pulled), owner](sql::Connection& db) {
        return db.transaction([&]() -> Result<uint64_t> {
            const Timestamp now = utc_now();
            // Counts rows that changed, not records received. Of three records, one newer, one
            // older and one deleting an unknown account, the total is 1.
            uint64_t total = 0;
            for (const AccountSyncRecord& account : pulled) {
                TRY_ASSIGN(const uint64_t changed, merge(db, account, owner, now));
                total += changed;
            }
            return total;
        });
    });
}

} // namespace tarnvel::daemon
