/*
 * Gives database tests a coroutine body that runs with an open `Db` and a second connection to the
 * same file. `DB_TEST` defines the fixture subclass and the gtest entry, `with_db` opens both
 * connections, awaits the body and shuts the followers down, and the helpers read rows or add
 * calls. Events published on `bus` reach the `Db` that was opened with it.
 */
#pragma once

#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {

using ::testing::ElementsAre;
using testing::error_of;
using ::testing::IsEmpty;
using testing::must;

/// A real file with the `Db` on it, and a second connection to see and damage what it stores.
class DbTest : public ::testing::Test {
protected:
    // The macro calls `body()` before this opens anything, which works because the task does not
    // start until it is awaited.
    Task<> with_db(Task<> body) {
        db = must(co_await Db::open_at(dir / "tarnvel.db", bus));
        raw = must(sql::Connection::open(db->path()));
        try {
            co_await std::move(body);
        } catch (const std::exception& error) {
            // Recorded rather than rethrown, so the followers are still stopped; `co_await` is not
            // allowed inside the handler itself.
            ADD_FAILURE() << error.what();
        }
        co_await db->stop_followers();
        db.reset();
    }

    std::vector<std::string> texts(std::string_view query) { return must(raw->all<std::string>(query)); }
    // `rows` is pasted after FROM, so it may carry a WHERE clause too.
    int64_t count(std::string_view rows) {
        return must(raw->one<int64_t>(fmt::format("SELECT COUNT(*) FROM {}", rows)));
    }

    Task<CallId> add_call(Owner owner, std::string end_at = "2025-03-01T10:01:00Z") {
        const CallId id = Uuid::random();
        must(co_await db->write_call_row(
            {.id = id, .ring_at = "2025-03-01T10:00:00Z", .end_at = end_at, .owner_account_id = owner}));
        co_return id;
    }

    // Declared first and so destroyed last, after everything that uses the file in it.
    testing::TempDir dir;
    EventBus bus;
    std::optional<Db> db;
    std::optional<sql::Connection> raw;
};

/// `field` may be a member of a base of `T`.
template <class T, class Field, class Owner>
    requires std::derived_from<T, Owner>
std::vector<Field> each(const std::vector<T>& records, Field Owner::* field) {
    std::vector<Field> values;
    std::ranges::transform(records, std::back_inserter(values), field);
    return values;
}

} // namespace tarnvel::daemon

// Passes the type id of `DbTest`, not of the new struct, because gtest requires one fixture class
// for all tests of a suite. The macro ends at the head of `body`, and the braces after it supply
// the coroutine.
#define DB_TEST(suite, name)                                                                                           \
    struct suite##name : DbTest {                                                                                      \
        Task<> body();                                                                                                 \
    };                                                                                                                 \
    GTEST_TEST_(suite, name, suite##name, ::testing::internal::GetTypeId<DbTest>()) {                                  \
        testing::run([this] { return with_db(body()); });                                                              \
    }                                                                                                                  \
    Task<> suite##name::body()
