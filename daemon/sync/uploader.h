#pragma once

#include "daemon/sync/context.h"

#include <set>

namespace tarnvel::daemon {

struct TickError {
    TickError(Error failure) : cause(std::move(failure)) {}
    TickError(const platform::PlatformClientError& failure) : cause(failure), unauthorized(failure.is_unauthorized()) {}

    Error cause;
    bool unauthorized = false;
};

/// Gives the number of rows it has stamped.
using Shipped = Task<Result<size_t, TickError>>;

struct Uploader {
    /// Uploads everything that is pending.
    std::function<Shipped(SyncContext)> tick;
    Notify wake;
    /// How its lines read in the log.
    std::optional<std::string_view> resource;
    std::string_view name = "uploader";
    std::string_view unauthorized_text = "platform returned 401 — likely signed out";
};

/// Ticks every 30 s and whenever it is woken. Ends with its context, or at the third 401 without a success between.
Task<> run_uploader(Uploader uploader, SyncContext context);

/// The rows of one table that wait to be uploaded.
template <class Row>
struct Backlog {
    /// The oldest pending rows.
    Task<Result<std::vector<Row>>> (*list)(SyncContext, uint32_t limit);
    /// Sends the rows and stamps them. It may leave some pending.
    Shipped (*send)(SyncContext, std::vector<Row> chunk);
    uint32_t chunk_size = 50;
    uint32_t list_limit = 200;
};

/// Offers each pending row once, a chunk at a time, until a chunk fails.
template <class Row>
Shipped upload_backlog(Backlog<Row> backlog, SyncContext context) {
    std::set<decltype(Row::id)> offered;
    size_t shipped = 0;
    // Rows that stay pending come back in every listing, and must not hide those behind them.
    size_t left_pending = 0;
    for (bool more = true; more && !context.is_over();) {
        const auto limit = static_cast<uint32_t>(backlog.list_limit + left_pending);
        CO_TRY_ASSIGN(std::vector<Row> rows, co_await backlog.list(context, limit));
        more = rows.size() >= limit;
        left_pending = std::erase_if(rows, [&](const Row& row) { return !offered.insert(row.id).second; });
        for (auto first = rows.begin(); first != rows.end() && !context.is_over();) {
            const auto last = std::ranges::next(first, backlog.chunk_size, rows.end());
            CO_TRY_ASSIGN(const size_t stamped, co_await backlog.send(context, std::vector(first, last)));
            shipped += stamped;
            first = last;
        }
    }
    co_return shipped;
}

} // namespace tarnvel::daemon
