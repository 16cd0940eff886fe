#pragma once

#include "daemon/sync/context.h"

#include <set>

namespace tarnvel::daemon {

struct TickError {
    TickError(Error failure) : cause(std::move(failure)) {}
    TickError(const platform::PlatformClientError& failure);

    Error cause;
    bool unauthorized = false;
    /// Set when the platform has refused what it was sent (a 4xx other than 401, 408 and 429), so that the same
    /// request would only be refused again.
    std::optional<platform::PlatformClientError> refusal;
};

/// Gives the number of rows it has stamped.
using Shipped = Task<Result<size_t, TickError>>;
/// Uploads everything that is pending.
using Tick = std::function<Shipped(SyncContext)>;

struct Uploader {
    Tick tick;
    Notify wake;
    /// How its lines read in the log.
    std::optional<std::string_view> resource;
    std::string_view name = "uploader";
    std::string_view unauthorized_text = "platform returned 401 — likely signed out";
};

/// Ticks every 30 s and whenever it is woken. Ends with its context, or at the third 401 without a success between.
Task<> run_uploader(Uploader uploader, SyncContext context);

/// What an uploader has learnt of the platform's refusals, for as long as the daemon runs.
template <class Row>
struct Refusals {
    /// The rows that the platform has refused one by one, by id. They are not offered again until the daemon
    /// restarts, as only a new version may mend what the platform holds against them.
    std::set<decltype(Row::id)> set_aside;
    /// How many refusals in a row were the account's, since the platform last took a chunk.
    size_t of_the_account = 0;
};

/// The rows of one table that wait to be uploaded.
template <class Row>
struct Backlog {
    /// The oldest pending rows.
    Task<Result<std::vector<Row>>> (*list)(SyncContext, uint32_t limit);
    /// Sends the rows and stamps them. It may leave some pending.
    Shipped (*send)(SyncContext, std::vector<Row> chunk);
    std::shared_ptr<Refusals<Row>> refusals;
    /// How the log names the uploader, its resource, and a row's id.
    std::string_view uploader = "uploader";
    std::optional<std::string_view> resource;
    std::string_view id_field = "source_id";
    uint32_t chunk_size = 50;
    uint32_t list_limit = 200;
};

template <class Row>
void set_aside(const Backlog<Row>& backlog, const Row& row, const platform::PlatformClientError& refusal) {
    backlog.refusals->set_aside.insert(row.id);
    sync_logger.warn(fmt::format("{}: platform refused an item — set aside until restart", backlog.uploader),
                     {{"resource", backlog.resource},
                      {backlog.id_field, row.id},
                      {"status", refusal.status},
                      {"message", refusal.detail}});
}

/// After the platform has refused a chunk: its first row goes alone, and if that is refused as the chunk was, its
/// last. Both refused so, the refusal is the account's (a plan's limit, a deployment's fault), which no row can mend:
/// nothing is set aside, and the chunk waits for a later tick, as after a 5xx. Otherwise the rows go one at a time,
/// so that only those at fault stay behind.
template <class Row>
Shipped send_one_by_one(Backlog<Row> backlog, SyncContext context, std::vector<Row> chunk,
                        platform::PlatformClientError refusal) {
    if (chunk.size() == 1) {
        set_aside(backlog, chunk.front(), refusal);
        co_return 0;
    }
    const auto refused_as_the_chunk = [&](const Result<size_t, TickError>& alone) {
        return !alone && alone.error().refusal && alone.error().refusal->status == refusal.status;
    };
    // Each time, the two rows tried alone move one further in, so that rows at fault at either end of the backlog
    // pass for the account's refusal only once.
    Refusals<Row>& refusals = *backlog.refusals;
    const size_t first = refusals.of_the_account % ((chunk.size() + 1) / 2);
    const size_t last = chunk.size() - 1 - first;
    std::map<size_t, Result<size_t, TickError>> tried;
    tried.emplace(first, co_await backlog.send(context, {chunk[first]}));
    if (refused_as_the_chunk(tried.at(first)) && last != first) {
        tried.emplace(last, co_await backlog.send(context, {chunk[last]}));
    }
    if (tried.contains(last) && refused_as_the_chunk(tried.at(last))) {
        ++refusals.of_the_account;
        co_return std::unexpected(
            TickError(tried.at(last).error().cause.context("the platform refuses every upload of this account")));
    }
    size_t shipped = 0;
    for (size_t index = 0; index < chunk.size() && !context.is_over(); ++index) {
        const auto done = tried.find(index);
        auto stamped = done != tried.end() ? std::move(done->second) : co_await backlog.send(context, {chunk[index]});
        if (!stamped && stamped.error().refusal) {
            set_aside(backlog, chunk[index], *stamped.error().refusal);
        } else {
            CO_TRY_ASSIGN(const size_t one, std::move(stamped));
            shipped += one;
        }
    }
    co_return shipped;
}

/// Offers each pending row once, a chunk at a time, until a chunk fails. A chunk that the platform refuses is
/// offered again row by row.
template <class Row>
Shipped upload_backlog(Backlog<Row> backlog, SyncContext context) {
    // Rows set aside count as offered: they come back in every listing.
    std::set<decltype(Row::id)> offered = backlog.refusals->set_aside;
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
            std::vector<Row> chunk(first, last);
            auto stamped = co_await backlog.send(context, chunk);
            if (!stamped && stamped.error().refusal) {
                stamped = co_await send_one_by_one(backlog, context, std::move(chunk), *stamped.error().refusal);
            }
            CO_TRY_ASSIGN(const size_t count, std::move(stamped));
            backlog.refusals->of_the_account = 0;
            shipped += count;
            first = last;
        }
    }
    co_return shipped;
}

} // namespace tarnvel::daemon
