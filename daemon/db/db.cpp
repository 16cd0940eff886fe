/*
 * Opens the database file and builds the `Db` handle around it. The blocking part (folders, file
 * access, SQLite, schema, legacy settings) runs on the blocking pool, and the connection it yields
 * goes into a `State` that copies of the handle share. Only then are the followers started on the
 * event bus. The remaining methods pass on to the followers or to `State`.
 */
#include "daemon/db/db.h"

#include "daemon/db/data_dir.h"
#include "daemon/db/followers.h"
#include "daemon/db/legacy_settings.h"
#include "daemon/db/schema.h"
#include "daemon/db/state.h"

namespace tarnvel::daemon {
namespace {

/// An earlier release left the database readable by every local user, and it holds the recordings' share tokens.
/// The daemon has made the data folder private before, so what is in it stays as it is found here: a link would
/// have SQLite write wherever it points, and another user's file would be written through.
Result<> claim_database_files(const fs::path& database) {
    // Collects only the files whose access really changed, so a normal start logs nothing. A
    // failure on one file ends the opening.
    std::vector<fs::path> loosened;
    for (const fs::path& path : sql::database_files(database)) {
        TRY_ASSIGN(const bool made_private, make_own_file_private(path));
        if (made_private) {
            loosened.push_back(path);
        }
    }
    if (!loosened.empty()) {
        db_logger.info("took group and other access away from the data directory",
                       {{"paths", fmt::format("{}", fmt::join(loosened, ", "))}});
    }
    return {};
}

Result<sql::Connection> open_database(const fs::path& path, bool with_legacy_settings) {
    const fs::path directory = path.parent_path();
    // The order matters: SQLite creates no missing folder, and the files have to be claimed before
    // SQLite opens them.
    TRY(with_context(make_private_directories(directory), "creating data dir {}", directory));
    TRY(with_context(claim_database_files(path), "opening {}", path));
    TRY_ASSIGN(sql::Connection db, with_context(sql::Connection::open(path), "opening {}", path));
    // A file that is no database shows itself only here, at the first statement.
    TRY(db.run_script("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
    TRY(migrate_schema(db));
    db_logger.info("tarnvel.db opened", {{"path", path}});
    if (with_legacy_settings) {
        TRY(take_over_legacy_settings(db));
    }
    return db;
}

// Returns at the first statement that fails, and leaves it to the caller's transaction to undo the
// deletions before it.
Result<FactoryResetCounts> empty_tables(sql::Connection& db) {
    FactoryResetCounts counts;
    TRY_ASSIGN(counts.accounts, db.execute("DELETE FROM accounts"));
    TRY_ASSIGN(counts.events, db.execute("DELETE FROM events"));
    TRY_ASSIGN(counts.artifacts, db.execute("DELETE FROM artifacts"));
    TRY_ASSIGN(counts.calls, db.execute("DELETE FROM calls"));
    TRY_ASSIGN(counts.transcripts, db.execute("DELETE FROM transcripts"));
    TRY_ASSIGN(counts.flow_definitions, db.execute("DELETE FROM flow_definitions"));
    TRY_ASSIGN(counts.flow_line_settings, db.execute("DELETE FROM flow_line_settings"));
    TRY(reset_settings(db));
    return counts;
}

} // namespace

Task<Result<Db>> Db::open(EventBus bus) {
    CO_TRY_ASSIGN(fs::path path, database_path());
    co_return co_await start(std::move(path), std::move(bus), true);
}

Task<Result<Db>> Db::open_at(fs::path path, EventBus bus) {
    return start(std::move(path), std::move(bus), false);
}

Task<Result<Db>> Db::start(fs::path path, EventBus bus, bool with_legacy_settings) {
    // The lambda may borrow `path` because this coroutine waits for it; `path` is moved away only
    // afterwards.
    CO_TRY_ASSIGN(sql::Connection connection, co_await run_blocking("spawn_blocking for Db::open", [&] {
                      return open_database(path, with_legacy_settings);
                  }));
    Db db(std::make_shared<State>(std::move(path), std::move(connection)));
    // The followers copy `db` while its `followers_` is still null. A copy with the pointer set
    // would have them own themselves and never be destroyed.
    db.followers_ = std::make_shared<Followers>(co_await asio::this_coro::executor, db, bus);
    co_return db;
}

Task<> Db::flush() const {
    return followers_->flush();
}

Task<> Db::stop_followers() const {
    return followers_->stop_and_join();
}

const fs::path& Db::path() const {
    return state_->path;
}

// The reference points into the shared `State`: each copy of the handle gives the same object,
// valid while one of them lives. The same goes for the accessors below.
const Notify& Db::calls_wake() const {
    return state_->calls_wake;
}

const Notify& Db::recordings_wake() const {
    return state_->recordings_wake;
}

const Notify& Db::transcripts_wake() const {
    return state_->transcripts_wake;
}

const Notify& Db::accounts_wake() const {
    return state_->accounts_wake;
}

const Notify& Db::platform_pull_wake() const {
    return state_->platform_pull_wake;
}

Task<Result<FactoryResetCounts>> Db::factory_reset() const {
    // Flushes first, lest events that are still waiting be written into the emptied tables.
    return after(flush(), state_->run("factory_reset", [](sql::Connection& db) {
        return db.transaction([&] { return empty_tables(db); });
    }));
}

} // namespace tarnvel::daemon
