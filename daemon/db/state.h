#pragma once

#include "base/async/blocking.h"
#include "base/async/mutex.h"
#include "base/log.h"
#include "daemon/db/db.h"
#include "daemon/db/sqlite.h"

/// What the files of this folder share. Nothing outside it includes this.
namespace tarnvel::daemon {

inline constexpr Logger db_logger{"tarnvel_voice::db"};

struct Db::State : std::enable_shared_from_this<State> {
    State(fs::path file, sql::Connection connection) : path(std::move(file)), connection_(std::move(connection)) {}

    /// The frame of every operation: the job gets the connection to itself, on the blocking pool.
    template <class Job>
    auto run(std::string_view operation, Job job) {
        using Returned = std::invoke_result_t<Job, sql::Connection&>;
        return run_in_turn<Returned>(shared_from_this(), operation, std::move(job));
    }

    /// The same for a single statement.
    Task<Result<>> run_statement(std::string_view operation, std::string statement, sql::Values values = {});
    Task<Result<uint64_t>> execute(std::string_view operation, std::string statement, sql::Values values = {});

    template <class T>
    Task<Result<std::vector<T>>> all(std::string_view operation, std::string query, sql::Values values = {},
                                     sql::Mapper<T> map = sql::map_in_order<T>) {
        return run(operation, [=](sql::Connection& db) { return db.all(query, values, map); });
    }

    /// A listing that leaves out, and names once, each row of the table that cannot be read.
    template <class T>
    Task<Result<std::vector<T>>> readable(std::string_view operation, std::string_view table, std::string query,
                                          sql::Values values, sql::Mapper<T> map, size_t limit = SIZE_MAX) {
        return run(operation, [=](sql::Connection& db) { return db.readable(table, query, values, map, limit); });
    }

    template <class T>
    Task<Result<std::optional<T>>> first(std::string_view operation, std::string query, sql::Values values = {},
                                         sql::Mapper<T> map = sql::map_in_order<T>) {
        return run(operation, [=](sql::Connection& db) { return db.first(query, values, map); });
    }

    template <class T>
    Task<Result<T>> one(std::string_view operation, std::string query, sql::Values values = {},
                        sql::Mapper<T> map = sql::map_in_order<T>) {
        return run(operation, [=](sql::Connection& db) { return db.one(query, values, map); });
    }

    /// Stamps the table's rows with these ids as uploaded. A row keeps its first stamp.
    Task<Result<>> mark_synced(std::string_view operation, std::string_view table, sql::Value ids);

    const fs::path path;
    const Notify calls_wake;
    const Notify recordings_wake;
    const Notify transcripts_wake;
    const Notify accounts_wake;
    const Notify platform_pull_wake;

private:
    // Jobs wait for their turn here rather than on the pool, so they run in order and hold one thread between them.
    template <class Returned>
    static Task<Returned> run_in_turn(std::shared_ptr<State> state, std::string_view operation,
                                      std::move_only_function<Returned(sql::Connection&)> job) {
        const auto guard = co_await state->turn_.lock();
        co_return co_await run_blocking(fmt::format("spawn_blocking for {}", operation),
                                        [&] { return job(state->connection_); });
    }

    AsyncMutex turn_;
    sql::Connection connection_;
};

/// For an operation that must find the events published before it already stored.
template <class T>
Task<T> after(Task<> flush, Task<T> operation) {
    co_await std::move(flush);
    co_return co_await std::move(operation);
}

/// Signals `wake` once the write has succeeded.
Task<Result<>> then_wake(Task<Result<>> write, Notify wake);

/// Steps that an operation of another file makes part of its transaction.
Result<> upsert_account_row(sql::Connection& db, const SipAccountSettings& account, const Owner& owner);
Result<> reset_settings(sql::Connection& db);
Result<std::vector<fs::path>> recording_paths(sql::Connection& db);

} // namespace tarnvel::daemon
