/*
 * Carries out the typed SQLite layer: opening files, binding values, stepping through rows and
 * turning result codes into errors. Apart from scripts and the rollback, statements run through
 * `step_rows`, which prepares, binds, steps and finalizes; `for_each_row` adds the rule that one
 * rejected row fails the query. A Row reader that meets a bad value records the reason in the row
 * and returns a fallback, so the error surfaces only after the visitor is done. `check` pairs a
 * failing code with the connection's message, and `may_succeed_later` later sorts errors by that
 * code.
 */
#include "daemon/db/sqlite.h"

#include "base/c_handle.h"
#include "base/log.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvel::daemon::sql {

// The suffix is added to the whole name and replaces no extension: "a.db" gives "a.db-wal".
std::array<fs::path, 4> database_files(const fs::path& database) {
    const auto beside = [&](std::string_view suffix) { return fs::path(database.native() + std::string(suffix)); };
    return {database, beside("-wal"), beside("-shm"), beside("-journal")};
}

namespace {

// How long SQLite keeps retrying a locked database before it gives up with SQLITE_BUSY.
constexpr std::chrono::milliseconds busy_timeout = 5s;
constexpr Logger logger{"tarnvel_voice::db"};

// SQLite numbers its types from SQLITE_INTEGER = 1 to SQLITE_NULL = 5, so SQLITE_TEXT, 3, picks
// index 2, "Text".
std::string_view storage_class(int type) {
    constexpr std::array names{"Integer", "Real", "Text", "Blob", "Null"};
    return names.at(type - SQLITE_INTEGER);
}

// SQLite would make the file readable by all; its journal files take the mode of this one. A failure is left for
// SQLite to meet and report.
void create_private_if_missing(const fs::path& path) {
    // O_EXCL makes the call fail on a file that exists, whose mode and content stay as they are.
    // SQLite takes the new empty file for an empty database.
    if (const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); descriptor >= 0) {
        ::close(descriptor);
    }
}

/// SQLite's result codes, so that a caller can tell a full disk from a statement that can never succeed.
class ResultCodes : public std::error_category {
public:
    const char* name() const noexcept override { return "sqlite"; }
    std::string message(int code) const override { return sqlite3_errstr(code); }
};

// Error categories are compared by address, so `may_succeed_later` recognises SQLite's errors only
// by this one object.
const ResultCodes result_codes;

/// SQLite's message for the connection, which says more than the code's.
struct Failure {
    int code;
    std::string text;

    std::string message() const { return text; }
    operator std::error_code() const { return {code, result_codes}; }
};

// Names and values are gathered in one pass, so the nth mark belongs to the nth column.
Query insertion(std::string_view table, const Columns& columns) {
    std::vector<std::string_view> names;
    Values values;
    for (const auto& [name, value] : columns) {
        names.push_back(name);
        values.push_back(value);
    }
    // Joined character by character: three columns give "?, ?, ?".
    const std::string marks(names.size(), '?');
    return {fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(names, ", "), fmt::join(marks, ", ")),
            std::move(values)};
}

} // namespace

// The bytes are kept as they are, not repaired as other text is, because a repaired path would
// name another file. `Row::path` accepts both forms.
Value::Value(const fs::path& path) {
    if (is_valid_utf8(path.native())) {
        value_ = path.native();
    } else {
        value_ = Bytes{path.native()};
    }
}

void Row::reject(Error reason) {
    if (!error_) {
        error_ = std::move(reason);
    }
}

// SQLite may convert the column in place, after which its reported type is no longer defined. Call
// this once the mapper has read the row. NULL gives an empty text.
std::string Row::describe(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return to_valid_utf8(std::string_view(bytes ? bytes : "", sqlite3_column_bytes(statement_, column)));
}

bool Row::is_null(int column) const {
    return sqlite3_column_type(statement_, column) == SQLITE_NULL;
}

bool Row::expect_type(int column, int type) {
    const int found = sqlite3_column_type(statement_, column);
    if (found != type) {
        reject(Error(fmt::format("Invalid column type {} at index: {}, name: {}", storage_class(found), column,
                                 sqlite3_column_name(statement_, column))));
    }
    return found == type;
}

int64_t Row::integer(int column) {
    return expect_type(column, SQLITE_INTEGER) ? sqlite3_column_int64(statement_, column) : 0;
}

// The length comes from SQLite, so a text with a zero byte inside is read whole. It is asked for
// after the text, as the conversion may change it.
std::string Row::text(int column) {
    if (!expect_type(column, SQLITE_TEXT)) {
        return {};
    }
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    std::string text(bytes, sqlite3_column_bytes(statement_, column));
    if (!is_valid_utf8(text)) {
        reject(Error(fmt::format("invalid UTF-8 in column {}", sqlite3_column_name(statement_, column))));
    }
    return text;
}

fs::path Row::path(int column) {
    // A blob is let through first, so `expect_type` rejects only what is neither blob nor text. An
    // empty blob comes back as a null pointer, hence the fallback below.
    if (sqlite3_column_type(statement_, column) != SQLITE_BLOB && !expect_type(column, SQLITE_TEXT)) {
        return {};
    }
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    return std::string(bytes ? bytes : "", sqlite3_column_bytes(statement_, column));
}

// When the column was no text, that reason is already recorded and a parse error does not replace
// it.
Uuid Row::uuid(int column) {
    const auto id = Uuid::parse(text(column));
    if (!id) {
        reject(Error(fmt::format("bad {}: {}", sqlite3_column_name(statement_, column), id.error())));
    }
    return id.value_or(Uuid());
}

// The limits are compared in microseconds, before the conversion to Timestamp could overflow. A
// value beyond them does not reject the row, but a column that is no integer does.
Timestamp Row::time(int column) {
    constexpr auto limit = std::chrono::duration_cast<std::chrono::microseconds>(Timestamp::duration::max());
    const std::chrono::microseconds since_epoch(integer(column));
    return since_epoch > limit || since_epoch < -limit ? Timestamp() : Timestamp(since_epoch);
}

TimestampUs Row::time_us(int column) {
    using namespace std::chrono;
    const TimestampUs time{microseconds(integer(column))};
    // The upper bound is exclusive: the last microsecond of 9999 is held, midnight of 10000-01-01
    // is not.
    const bool held = time >= sys_days(year(-9999) / 1 / 1) && time < sys_days(year(10000) / 1 / 1);
    return held ? time : TimestampUs();
}

Json Row::json(int column) {
    auto value = with_context(Json::parse(text(column)), "parsing {}", sqlite3_column_name(statement_, column));
    if (!value) {
        reject(value.error());
    }
    return std::move(value).value_or(Json());
}

// The clause should hold exactly one "?", since marks and values are matched by position alone.
void Query::add(std::string_view clause, Value value) {
    text += ' ';
    text += clause;
    values.push_back(std::move(value));
}

// The time is parsed before the query is touched, so an error leaves it unchanged.
Result<> Query::add_time_if(std::string_view clause, const std::optional<std::string>& time, std::string_view name) {
    if (time) {
        TRY_ASSIGN(const int64_t unix_us, with_context(microseconds_of(*time), "parsing `{}`", name));
        add(clause, unix_us);
    }
    return {};
}

Result<int64_t> microseconds_of(std::string_view rfc3339) {
    if (const auto unix_us = rfc3339_to_us(rfc3339)) {
        return *unix_us;
    }
    return fail("not an RFC 3339 date-time");
}

bool may_succeed_later(const Error& error) {
    if (error.code().category() != result_codes) {
        return false;
    }
    // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE, 778, gives 10,
    // which is SQLITE_IOERR.
    switch (error.code().value() & 0xff) {
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_NOMEM:
        return true;
    default:
        return false;
    }
}

Result<Connection> Connection::open(const fs::path& path) {
    // Must come before the open, which would otherwise create the file with SQLite's wider mode.
    create_private_if_missing(path);
    TRY_ASSIGN(Connection connection, open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI));
    // SQLite settles for reading a file that it may not write, and every later write would fail.
    if (sqlite3_db_readonly(connection.handle_.get(), "main") == 1) {
        return fail("{}", sqlite3_errstr(SQLITE_READONLY));
    }
    return connection;
}

Result<Connection> Connection::open_read_only(const fs::path& path) {
    return open_with(path, SQLITE_OPEN_READONLY);
}

Result<Connection> Connection::open_with(const fs::path& path, int flags) {
    sqlite3* handle = nullptr;
    const int status = sqlite3_open_v2(path.c_str(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // SQLite usually gives a handle even when opening fails. It is owned before the status is
    // checked, so that it is closed and its message can still be read.
    Connection connection(Handle(handle, [](sqlite3* opened) { sqlite3_close(opened); }));
    TRY(connection.check(status));
    sqlite3_busy_timeout(handle, busy_timeout.count());
    return connection;
}

// Stops at the first statement that fails; earlier ones stay in effect unless a transaction
// surrounds them.
Result<> Connection::run_script(const std::string& script) {
    return check(sqlite3_exec(handle_.get(), script.c_str(), nullptr, nullptr, nullptr));
}

// The count is that of the latest INSERT, UPDATE or DELETE. Another kind of statement, such as
// CREATE TABLE, leaves the previous number standing.
Result<uint64_t> Connection::execute(std::string_view statement, const Values& values) {
    TRY(run(statement, values));
    return sqlite3_changes64(handle_.get());
}

Result<> Connection::run(std::string_view statement, const Values& values) {
    return for_each_row(statement, values, [](Row&) {});
}

Result<> Connection::insert(std::string_view table, const Columns& columns) {
    const Query statement = insertion(table, columns);
    return run(statement.text, statement.values);
}

// With columns id and enabled and the initial column made, the insert names all three and ends in
// "ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled". The first column needs a unique
// constraint, and at least one more must follow it, or the SET list would be empty.
Result<> Connection::upsert(std::string_view table, const Columns& columns, const Columns& initial) {
    Columns inserted = columns;
    inserted.insert(inserted.end(), initial.begin(), initial.end());
    const Query statement = insertion(table, inserted);

    std::vector<std::string> updates;
    for (const auto& [name, value] : std::span(columns).subspan(1)) {
        updates.push_back(fmt::format("{0} = excluded.{0}", name));
    }
    return run(fmt::format("{} ON CONFLICT({}) DO UPDATE SET {}", statement.text, columns.front().first,
                           fmt::join(updates, ", ")),
               statement.values);
}

Result<> Connection::for_each_row(std::string_view query, const Values& values,
                                  const std::function<void(Row&)>& visit) {
    std::optional<Error> rejected;
    TRY(step_rows(query, values, [&](Row& row) {
        visit(row);
        // The row is gone after this visit, so its error is moved out. Having one stops the
        // stepping.
        rejected = std::move(row.error_);
        return !rejected;
    }));
    if (rejected) {
        return fail(std::move(*rejected));
    }
    return {};
}

// Expects a row that was rejected. The set lasts as long as the connection, so each damaged row is
// logged once, however often it is queried.
void Connection::report_damaged(std::string_view table, const Row& row) {
    auto key = std::pair(std::string(table), row.describe(0));
    if (damaged_.insert(key).second) {
        logger.warn("leaving out a stored row that cannot be read",
                    {{"table", key.first}, {"row", key.second}, {"err", row.error_->chain()}});
    }
}

Result<> Connection::step_rows(std::string_view query, const Values& values, const std::function<bool(Row&)>& visit) {
    sqlite3_stmt* statement = nullptr;
    // Only the first statement of the text is compiled. The length is passed because a view need
    // not end in a zero byte.
    TRY(check(sqlite3_prepare_v2(handle_.get(), query.data(), static_cast<int>(query.size()), &statement, nullptr)));
    const CHandle<sqlite3_stmt, sqlite3_finalize> owner(statement);

    int index = 0;
    // SQLITE_STATIC makes SQLite use the bytes without copying them, so `values` must outlive the
    // statement. It does: the statement is finalized before this function returns.
    const Overloaded bind{
        [&](std::monostate) { return sqlite3_bind_null(statement, index); },
        [&](int64_t number) { return sqlite3_bind_int64(statement, index, number); },
        [&](const std::string& text) {
            return sqlite3_bind_text64(statement, index, text.c_str(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
        },
        [&](const Value::Bytes& blob) {
            return sqlite3_bind_blob64(statement, index, blob.bytes.data(), blob.bytes.size(), SQLITE_STATIC);
        },
    };
    // Parameters are numbered from 1. One value too many is an error; a parameter left without a
    // value is NULL.
    for (const Value& value : values) {
        ++index;
        TRY(check(std::visit(bind, value.value_)));
    }

    int status = sqlite3_step(statement);
    for (; status == SQLITE_ROW; status = sqlite3_step(statement)) {
        Row row(statement);
        if (!visit(row)) {
            return {};
        }
    }
    return check(status);
}

// Borrows the handle and never closes it. Autocommit is back on after a successful COMMIT, so
// there is nothing to undo; after a failed one the transaction may still be open and is rolled
// back here.
Connection::Handle Connection::rollback_guard() {
    return {handle_.get(), [](sqlite3* handle) {
                if (sqlite3_get_autocommit(handle) == 0) {
                    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
                }
            }};
}

// Call it straight after the SQLite call in question, as the message is that of the connection's
// latest call.
Result<> Connection::check(int status) const {
    if (status == SQLITE_OK || status == SQLITE_DONE) {
        return {};
    }
    return fail(Error(Failure{status, sqlite3_errmsg(handle_.get())}));
}

} // namespace tarnvel::daemon::sql
