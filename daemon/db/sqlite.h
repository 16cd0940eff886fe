#pragma once

#include "base/files.h"
#include "base/json/codec.h"

#include <functional>
#include <memory>
#include <set>

struct sqlite3;
struct sqlite3_stmt;

/// A thin, typed layer over SQLite. Everything here blocks, and errors carry SQLite's own text.
namespace tarnvel::daemon::sql {

/// What is bound to a parameter. Ids and enumerations are their texts, times Unix microseconds, absence NULL.
class Value {
public:
    Value(std::nullopt_t) {}
    Value(std::integral auto number) : value_(static_cast<int64_t>(number)) {}
    /// Invalid UTF-8 is replaced, so that whatever is stored can be read again.
    Value(std::string_view text) : value_(to_valid_utf8(text)) {}
    Value(const std::string& text) : Value(std::string_view(text)) {}
    Value(const char* text) : Value(std::string_view(text)) {}
    /// A path is stored as the file system's bytes: as text where they are valid UTF-8, and otherwise as a blob.
    Value(const fs::path& path);
    Value(const Uuid& id) : value_(id.to_string()) {}
    Value(Timestamp time) : value_(to_unix_us(time)) {}
    Value(TimestampUs time) : value_(time.time_since_epoch().count()) {}
    Value(DescribedEnum auto value) : Value(to_text(value)) {}

    template <class T>
    Value(const std::optional<T>& value) : Value(value ? Value(*value) : Value(std::nullopt)) {}

    /// A JSON array. `IN (SELECT value FROM json_each(?))` takes one of any length.
    template <class T>
    Value(const std::vector<T>& values) : value_(Json(values).dump()) {}

private:
    friend class Connection;
    struct Bytes {
        std::string bytes;
    };
    std::variant<std::monostate, int64_t, std::string, Bytes> value_;
};

using Values = std::vector<Value>;

/// Values under the names of their columns. Names become SQL, so they never come from outside.
using Columns = std::vector<std::pair<std::string_view, Value>>;

/// A record's fields, followed by `more`.
template <Record T>
Columns columns_of(const T& record, const Columns& more = {}) {
    Columns columns;
    for_each_field<T>([&](auto field) { columns.emplace_back(field.name, record.*field.pointer); });
    columns.insert(columns.end(), more.begin(), more.end());
    return columns;
}

/// "id, name, version"
template <Record T>
std::string column_names() {
    std::vector<std::string_view> names;
    for_each_field<T>([&](auto field) { names.push_back(field.name); });
    return fmt::format("{}", fmt::join(names, ", "));
}

/// One row of a result. Nothing is coerced: a column of another type or range rejects the row, and with it the
/// query, so a mapper reads on without checking. An enumeration is lenient: a text that it does not have reads
/// as its first value, or as absent. So is a list: a text that is no JSON array of its kind reads as empty.
class Row {
public:
    /// The next column; for a record, one column for each field.
    template <class T>
    T next() {
        if constexpr (Record<T>) {
            T record{};
            for_each_field<T>([&](auto field) { read(record.*field.pointer); });
            return record;
        } else {
            return at<T>(next_++);
        }
    }

    template <class... Targets>
    void read(Targets&... targets) {
        ((targets = next<Targets>()), ...);
    }

    /// Any column, without moving on.
    template <class T>
    T at(int column) {
        if constexpr (is_instance_of<T, std::optional>) {
            using Inner = T::value_type;
            if constexpr (DescribedEnum<Inner>) {
                return is_null(column) ? T() : from_text<Inner>(text(column));
            } else {
                return is_null(column) ? T() : T(at<Inner>(column));
            }
        } else if constexpr (std::same_as<T, bool>) {
            return integer(column) != 0;
        } else if constexpr (std::integral<T>) {
            const int64_t value = integer(column);
            if (!std::in_range<T>(value)) {
                reject(Error(fmt::format("Integer {} out of range at index {}", value, column)));
            }
            return static_cast<T>(value);
        } else if constexpr (DescribedEnum<T>) {
            return from_text<T>(text(column)).value_or(T{});
        } else if constexpr (std::same_as<T, Uuid>) {
            return uuid(column);
        } else if constexpr (std::same_as<T, Timestamp>) {
            return time(column);
        } else if constexpr (std::same_as<T, TimestampUs>) {
            return time_us(column);
        } else if constexpr (std::same_as<T, Json>) {
            return json(column);
        } else if constexpr (is_instance_of<T, std::vector>) {
            return parse_json<T>(text(column)).value_or(T());
        } else if constexpr (std::same_as<T, fs::path>) {
            return path(column);
        } else {
            return text(column);
        }
    }

    /// The first reason counts.
    void reject(Error reason);
    /// Any column as text, for naming the row: what it holds, whatever its type.
    std::string describe(int column) const;

private:
    friend class Connection;

    explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

    bool is_null(int column) const;
    bool expect_type(int column, int type);
    int64_t integer(int column);
    std::string text(int column);
    /// Text or a blob, byte for byte, valid UTF-8 or not.
    fs::path path(int column);
    Uuid uuid(int column);
    /// A time that the type cannot hold reads as the epoch.
    Timestamp time(int column);
    /// Likewise beyond the years -9999 to 9999.
    TimestampUs time_us(int column);
    Json json(int column);

    sqlite3_stmt* statement_;
    int next_ = 0;
    std::optional<Error> error_;
};

template <class T>
using Mapper = T (*)(Row&);

template <class T>
T map_in_order(Row& row) {
    return row.next<T>();
}

/// A statement whose clauses depend on the request.
struct Query {
    /// Appends a clause with one parameter, if there is a value for it.
    template <class T>
    void add_if(std::string_view clause, const std::optional<T>& value) {
        if (value) {
            add(clause, *value);
        }
    }

    void add(std::string_view clause, Value value);
    /// The same for an RFC 3339 text, which is bound as microseconds. An error is under the request's `name` for it.
    Result<> add_time_if(std::string_view clause, const std::optional<std::string>& time, std::string_view name);

    std::string text;
    Values values;
};

/// An RFC 3339 text as a `_us` column holds it.
Result<int64_t> microseconds_of(std::string_view rfc3339);

/// Whether SQLite refused for a reason that passes by itself: a full or failing disk, a lock held too long. A
/// statement refused for what it says, or a row that cannot be read, fails the same way every time.
bool may_succeed_later(const Error& error);

/// The database file and the journals that SQLite keeps beside it.
std::array<fs::path, 4> database_files(const fs::path& database);

/// For one thread at a time.
class Connection {
public:
    /// A file that is missing is created for its owner alone. The caller has made sure that no link stands at the
    /// file or at one of its journals, as SQLite would follow it.
    static Result<Connection> open(const fs::path& path);
    static Result<Connection> open_read_only(const fs::path& path);

    /// Any number of statements without parameters.
    Result<> run_script(const std::string& script);
    /// One statement; gives the number of rows it changed.
    Result<uint64_t> execute(std::string_view statement, const Values& values = {});
    Result<> run(std::string_view statement, const Values& values = {});

    Result<> insert(std::string_view table, const Columns& columns);
    /// Inserts a row, or updates in place the one with the same key, which is the first column. `initial` columns
    /// are written only on insertion.
    Result<> upsert(std::string_view table, const Columns& columns, const Columns& initial = {});

    template <class T>
    Result<std::vector<T>> all(std::string_view query, const Values& values = {}, Mapper<T> map = map_in_order<T>) {
        std::vector<T> rows;
        TRY(for_each_row(query, values, [&](Row& row) { rows.push_back(map(row)); }));
        return rows;
    }

    /// The same, but a row that cannot be read is left out, so that it hides no other: at most `limit` of those that
    /// can. The first time that a row is left out, a warning names it by its table and its first column.
    template <class T>
    Result<std::vector<T>> readable(std::string_view table, std::string_view query, const Values& values, Mapper<T> map,
                                    size_t limit = SIZE_MAX) {
        std::vector<T> rows;
        if (limit == 0) {
            return rows;
        }
        TRY(step_rows(query, values, [&](Row& row) {
            T value = map(row);
            if (row.error_) {
                report_damaged(table, row);
            } else {
                rows.push_back(std::move(value));
            }
            return rows.size() < limit;
        }));
        return rows;
    }

    template <class T>
    Result<std::optional<T>> first(std::string_view query, const Values& values = {}, Mapper<T> map = map_in_order<T>) {
        TRY_ASSIGN(auto rows, all(fmt::format("{} LIMIT 1", query), values, map));
        return rows.empty() ? std::optional<T>() : std::optional<T>(std::move(rows.front()));
    }

    /// A row that must be there.
    template <class T>
    Result<T> one(std::string_view query, const Values& values = {}, Mapper<T> map = map_in_order<T>) {
        TRY_ASSIGN(auto row, first(query, values, map));
        if (!row) {
            return fail("Query returned no rows");
        }
        return std::move(*row);
    }

    /// All of the work or, when its result is a failure, none.
    template <class Work>
    std::invoke_result_t<Work> transaction(Work work) {
        TRY(run("BEGIN DEFERRED"));
        const auto guard = rollback_guard();
        auto result = work();
        if (result) {
            TRY(run("COMMIT"));
        }
        return result;
    }

private:
    using Handle = std::unique_ptr<sqlite3, void (*)(sqlite3*)>;

    explicit Connection(Handle handle) : handle_(std::move(handle)) {}
    static Result<Connection> open_with(const fs::path& path, int flags);

    Result<> for_each_row(std::string_view query, const Values& values, const std::function<void(Row&)>& visit);
    /// Visits rows until `visit` says to stop. What a row was rejected for is the visitor's to deal with.
    Result<> step_rows(std::string_view query, const Values& values, const std::function<bool(Row&)>& visit);
    void report_damaged(std::string_view table, const Row& row);
    /// Rolls back, when it goes, a transaction that is still open.
    Handle rollback_guard();
    Result<> check(int status) const;

    Handle handle_;
    /// The rows left out so far, by table and first column.
    std::set<std::pair<std::string, std::string>> damaged_;
};

} // namespace tarnvel::daemon::sql
