/*
 * Wraps single statements as work for `run`, with their text and values copied into it, and chains
 * a wake-up to a write.
 */
#include "daemon/db/state.h"

namespace tarnvel::daemon {

Task<Result<>> Db::State::run_statement(std::string_view operation, std::string statement, sql::Values values) {
    return run(operation, [=](sql::Connection& db) { return db.run(statement, values); });
}

Task<Result<uint64_t>> Db::State::execute(std::string_view operation, std::string statement, sql::Values values) {
    return run(operation, [=](sql::Connection& db) { return db.execute(statement, values); });
}

// `ids` must be bound as a JSON array. Rows already marked keep their first time.
Task<Result<>> Db::State::mark_synced(std::string_view operation, std::string_view table, sql::Value ids) {
    // The plus keeps the planner on the primary key, and off the index of all pending rows.
    return run_statement(
        operation,
        fmt::format("UPDATE {} SET synced_at = ? WHERE id IN (SELECT value FROM json_each(?)) AND +synced_at IS NULL",
                    table),
        {to_rfc3339(utc_now()), std::move(ids)});
}

// A failed write returns before the notification, so a waiter is woken only once the write has
// succeeded.
Task<Result<>> then_wake(Task<Result<>> write, Notify wake) {
    CO_TRY(co_await std::move(write));
    wake.notify();
    co_return success;
}

} // namespace tarnvel::daemon
