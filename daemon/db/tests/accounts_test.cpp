/*
 * Runs the account operations of `Db` against a real database file and checks both what they
 * return and what they leave in the table, which the fixture's second connection reads and
 * damages. An account row carries an owner, a sync policy, an upload stamp and a deletion stamp,
 * and the tests follow how these change together. Uploads list the pending rows and then mark
 * exactly that listing; pulls merge records the other way and compare times of change. A deleted
 * account can stay in the table as a stamped row until its deletion has been uploaded, so several
 * checks query the table directly.
 */
#include "daemon/db/tests/fixture.h"

namespace tarnvel::daemon {
namespace {

// The id is random on each call, so lines that share a name are still separate rows.
SipAccountSettings line(std::string name, SyncPolicy policy = SyncPolicy::Config) {
    return {{.id = Uuid::random(), .display_name = std::move(name)}, policy};
}

template <class Account>
std::vector<std::string> names(const Result<std::vector<Account>>& accounts) {
    return each(must(accounts), &Account::display_name);
}

DB_TEST(Accounts, BelongToTheirOwnerUntilDeleted) {
    // Port 65535 and expiry 4294967295 are the largest 16-bit and 32-bit values, so the comparison
    // below also shows that they survive storage unchanged.
    const SipAccountSettings full{{Uuid::random(), false, "full", "alice", "example.test", "auth", "proxy.test", 65535,
                                   SipTransport::Tcp, 4'294'967'295, 25, false},
                                  SyncPolicy::ConfigSecret};
    const auto loose = line("loose", SyncPolicy::Local);
    must(co_await db->upsert_account(loose, std::nullopt));
    EXPECT_FALSE(db->accounts_wake().consume());
    must(co_await db->upsert_account(full, "ada"));
    EXPECT_TRUE(db->accounts_wake().consume());
    // The row already belongs to ada, so this write leaves the owner alone: bob still cannot read
    // it below.
    must(co_await db->upsert_account(full, "bob"));

    EXPECT_EQ(must(co_await db->get_account_scoped(full.id, "ada")), full);
    EXPECT_FALSE(must(co_await db->get_account_scoped(full.id, "bob")));
    EXPECT_THAT(names(co_await db->list_accounts()), ElementsAre("loose", "full"));
    EXPECT_THAT(names(co_await db->list_accounts_scoped(std::nullopt)), ElementsAre("loose"));
    // Hidden from bob are ada's `full` and the unclaimed `loose`; once he claims `loose`, one is
    // left.
    EXPECT_EQ(must(co_await db->count_hidden_accounts("bob")), 2);
    EXPECT_EQ(must(co_await db->count_unclaimed_accounts()), 1);
    EXPECT_EQ(must(co_await db->claim_unclaimed_accounts("bob")), 1);
    EXPECT_EQ(must(co_await db->count_hidden_accounts("bob")), 1);

    // Drops any signal still pending, so that the check after the deletions can only see theirs.
    db->accounts_wake().consume();
    // The `Local` account is removed outright and yields false. `full` yields true and stays as a
    // deleted row, which the query on the table below still finds; deleting it again yields false.
    EXPECT_FALSE(must(co_await db->delete_account(loose.id)));
    EXPECT_TRUE(must(co_await db->delete_account(full.id)));
    EXPECT_FALSE(must(co_await db->delete_account(full.id)));
    EXPECT_TRUE(db->accounts_wake().consume());
    EXPECT_FALSE(must(co_await db->get_account(full.id)));
    EXPECT_THAT(texts("SELECT display_name FROM accounts"), ElementsAre("full"));

    // Saving a deleted account brings it back, and this time the row passes to the owner who saves
    // it.
    must(co_await db->upsert_account(full, "bob"));
    EXPECT_EQ(must(co_await db->get_account_scoped(full.id, "bob")), full);

    SipAccountSettings renamed = full;
    renamed.display_name = "renamed";
    EXPECT_FALSE(must(co_await db->update_account(renamed, "ada")));
    EXPECT_TRUE(must(co_await db->update_account(renamed, "bob")));
    EXPECT_EQ(must(co_await db->get_account_scoped(full.id, "bob")), renamed);
    must(co_await db->delete_account(full.id));
    // Unlike a save, an update does not revive a deleted row.
    EXPECT_FALSE(must(co_await db->update_account(full, "bob")));
    EXPECT_FALSE(must(co_await db->get_account(full.id)));
}

DB_TEST(Accounts, DamagedRowsAreRefusedOrReadAsTheDefault) {
    const auto account = line("desk");
    must(co_await db->upsert_account(account, "ada"));
    // The stored words are matched by case: `TCP` and `Config` are unknown, and read as `Udp` and
    // `Local`.
    must(raw->run("UPDATE accounts SET transport = 'TCP', sync_policy = 'Config'"));
    const auto read = must(must(co_await db->get_account(account.id)));
    EXPECT_EQ(read.transport, SipTransport::Udp);
    EXPECT_EQ(read.sync_policy, SyncPolicy::Local);

    // 70000 does not fit a 16-bit port, and one such row fails the whole listing. The index counts
    // columns from zero, which makes `port`, the eighth, number 7.
    must(raw->run("UPDATE accounts SET port = 70000"));
    EXPECT_EQ(error_of(co_await db->list_accounts()), "Integer 70000 out of range at index 7");
    // Clears the port and restores a valid policy, so the malformed id is the only damage left and
    // the row would otherwise be due for upload.
    must(raw->run("UPDATE accounts SET port = NULL, id = 'x', sync_policy = 'config'"));
    EXPECT_THAT(error_of(co_await db->list_accounts()), ::testing::StartsWith("bad account id in row: "));
    // Left out of the upload, and so no stand-in for the rows behind it.
    const auto behind = line("behind");
    // With a limit of 1, a damaged row that used up the slot would leave the listing below empty.
    must(co_await db->upsert_account(behind, "ada"));
    EXPECT_THAT(each(must(co_await db->list_unsynced_accounts("ada", 1)), &AccountSyncRecord::id),
                ElementsAre(behind.id));
}

DB_TEST(Accounts, AChangeDuringTheUploadStaysPending) {
    const auto quiet = line("quiet");
    const auto edited = line("edited");
    const auto deleted = line("deleted");
    const auto gone = line("gone");
    const auto again = line("deleted again");
    for (const auto& account : {quiet, edited, deleted, gone, again, line("local", SyncPolicy::Local)}) {
        must(co_await db->upsert_account(account, "ada"));
    }
    must(co_await db->upsert_account(line("unclaimed"), std::nullopt));
    must(co_await db->delete_account(gone.id));
    must(co_await db->delete_account(again.id));
    // Neither the `Local` account nor the unclaimed one is listed. The two already deleted are,
    // because the deletion itself has to be uploaded.
    const auto listed = must(co_await db->list_unsynced_accounts("ada", 10));
    EXPECT_THAT(each(listed, &AccountSyncRecord::deleted), ElementsAre(false, false, false, true, true));

    // These changes fall between listing and marking. `again` is deleted both before and after, so
    // its deletion flag matches the listing and cannot reveal the change.
    must(co_await db->upsert_account(edited, "ada"));
    must(co_await db->delete_account(deleted.id));
    must(co_await db->upsert_account(again, "ada"));
    must(co_await db->delete_account(again.id));
    must(co_await db->mark_accounts_synced(listed));

    EXPECT_THAT(names(co_await db->list_unsynced_accounts("ada", 10)),
                ElementsAre("edited", "deleted", "deleted again"));
    // Marking the upload of an unchanged deletion removes the row for good.
    EXPECT_EQ(count("accounts WHERE display_name = 'gone'"), 0);
    EXPECT_TRUE(must(co_await db->account_backed_up(quiet.id)));
    EXPECT_FALSE(must(co_await db->account_backed_up(edited.id)));
}

DB_TEST(Accounts, APullTakesTheLaterChangeOfTheOwnersOwnRows) {
    // Each case starts from ada's local row changed at 10, altered by the `local` statement. A
    // pull at 10 is a tie and keeps the local row; at 11 it wins, but the row keeps its own policy
    // and owner. For example, an unclaimed row becomes `pulled - local synced`, still without an
    // owner. A record with no local row comes in with the `config` policy. Bob's row stays as it
    // is, even when the pull says deleted.
    const struct {
        const char* local;
        int64_t pulled_at;
        bool pulled_deleted;
        std::vector<std::string> expected;
    } cases[] = {
        {"DELETE FROM accounts", 0, false, {"pulled ada config synced"}},
        {"DELETE FROM accounts", 11, true, {}},
        {"", 10, false, {"local ada local pending"}},
        {"", 11, false, {"pulled ada local synced"}},
        {"", 11, true, {}},
        {"UPDATE accounts SET deleted_at = 'then'", 11, false, {"pulled ada local synced"}},
        {"UPDATE accounts SET owner_account_id = NULL", 11, false, {"pulled - local synced"}},
        {"UPDATE accounts SET owner_account_id = 'bob'", 11, false, {"local bob local pending"}},
        {"UPDATE accounts SET owner_account_id = 'bob'", 11, true, {"local bob local pending"}},
    };
    for (const auto& [local, pulled_at, pulled_deleted, expected] : cases) {
        const auto account = line("local", SyncPolicy::Local);
        must(raw->run("DELETE FROM accounts"));
        must(co_await db->upsert_account(account, "ada"));
        // Fixes the time of change at 10, whatever the save above stored.
        must(raw->run_script(std::string("UPDATE accounts SET updated_at_us = 10;") + local));
        const AccountSyncRecord pulled{{.id = account.id, .display_name = "pulled"}, pulled_at, pulled_deleted};
        must(co_await db->merge_pulled_accounts({pulled}, "ada"));
        // Filters out deleted rows, so a removed row and one kept with a deletion stamp both count
        // as gone.
        EXPECT_EQ(texts("SELECT printf('%s %s %s %s', display_name, ifnull(owner_account_id, '-'), sync_policy, "
                        "iif(synced_at IS NULL, 'pending', 'synced')) FROM accounts WHERE deleted_at IS NULL"),
                  expected)
            << local << " " << pulled_at << " " << pulled_deleted;
    }
}

DB_TEST(Accounts, APullIsAppliedWholeOrNotAtAll) {
    // The first record leaves its port unset, so the trigger's `WHEN NEW.port` lets it in; port 1
    // on the second aborts the insert.
    const std::vector<AccountSyncRecord> pulled{{{.id = Uuid::random()}}, {{.id = Uuid::random(), .port = 1}}};
    must(
        raw->run("CREATE TRIGGER refuse BEFORE INSERT ON accounts WHEN NEW.port BEGIN SELECT RAISE(ABORT, 'no'); END"));
    EXPECT_EQ(error_of(co_await db->merge_pulled_accounts(pulled, "ada")), "no");
    must(raw->run("DROP TRIGGER refuse"));
    // Both records count as applied, so the refused pull had not kept the first; otherwise this
    // would be 1. The repeat changes nothing and counts 0.
    EXPECT_EQ(must(co_await db->merge_pulled_accounts(pulled, "ada")), 2);
    EXPECT_EQ(must(co_await db->merge_pulled_accounts(pulled, "ada")), 0);
}

} // namespace
} // namespace tarnvel::daemon
