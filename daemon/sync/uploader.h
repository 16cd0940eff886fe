#pragma once

#include "daemon/sync/context.h"
#include "daemon/sync/fault_search.h"

#include <map>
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
    /// Set when the platform refuses every upload of the account (a plan's limit, a deployment's fault), which no row
    /// can mend.
    bool of_the_account = false;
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

/// Ticks whenever it is woken, and otherwise every 30 s, or after ticks that found the whole account refused at the
/// intervals of `retry_interval`. Ends with its context, or at the third 401 without a success between.
Task<> run_uploader(Uploader uploader, SyncContext context);

/// A row that the platform has refused on its own, and when it goes again.
struct Retry {
    uint32_t refusals = 0;
    Instant due;
};

/// What an uploader has learnt of the platform's answers, for as long as the daemon runs.
template <class Row>
struct Refusals {
    /// The rows that the platform has refused on their own, by id, until it takes them.
    std::map<decltype(Row::id), Retry> rows;
    /// The row that the platform took last, and the user who sent it. Sent again, which its id makes harmless, it
    /// tells whether a refusal is the account's.
    std::optional<std::pair<SignedInClient, Row>> taken;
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

/// The most requests that a refusal costs in a tick while no row is known to be sound, the refused chunk's own
/// included: then it counts as the account's.
inline constexpr size_t account_question_limit = 10;

/// One tick of a backlog: each pending row is offered once, a chunk at a time, and each is judged by the platform's
/// answer to it alone. Whether a refusal (a 4xx other than 401, 408 and 429) is the account's is asked of a row known
/// to be sound, unless the platform took the request just before: the row that it took last goes again, or, before
/// any was taken in this run, the rows at the far end of the listing, then single rows from the chunk's end, within
/// `account_question_limit` requests. Refused with the chunk's status, or nothing taken at all, the refusal is the
/// account's: nothing is set aside, and the tick ends. Otherwise a `FaultSearch` finds the rows at fault, each of
/// which waits `retry_interval` before it goes again, after the others; the rows behind them go on in the same tick.
template <class Row>
class BacklogTick {
public:
    BacklogTick(Backlog<Row> backlog, SyncContext context)
        : backlog_(std::move(backlog)), context_(std::move(context)) {}

    Shipped run() {
        std::set<Id> offered;
        // Rows that stay pending come back in every listing, and must not hide those behind them.
        size_t left_pending = 0;
        for (bool more = true; more && !context_.is_over();) {
            const auto limit = static_cast<uint32_t>(backlog_.list_limit + left_pending);
            CO_TRY_ASSIGN(std::vector<Row> rows, co_await backlog_.list(context_, limit));
            more = rows.size() >= limit;
            const Instant listed_at = now();
            left_pending = std::erase_if(rows, [&](const Row& row) {
                const auto refused = refusals().rows.find(row.id);
                return !offered.insert(row.id).second ||
                       (refused != refusals().rows.end() && refused->second.due > listed_at);
            });
            const auto refused_before =
                std::ranges::stable_partition(rows, [&](const Row& row) { return !refusals().rows.contains(row.id); });
            std::vector<Row> again(refused_before.begin(), refused_before.end());
            rows.erase(refused_before.begin(), refused_before.end());
            CO_TRY(co_await upload(std::move(rows), false));
            CO_TRY(co_await upload(std::move(again), true));
        }
        co_return shipped_;
    }

private:
    using Id = decltype(Row::id);
    using Refusal = platform::PlatformClientError;

    Refusals<Row>& refusals() { return *backlog_.refusals; }

    Task<Result<void, TickError>> upload(std::vector<Row> rows, bool refused_before) {
        // Rows from `end` on have gone ahead to tell a refusal.
        for (size_t first = 0, end = rows.size(); first < end && !context_.is_over();) {
            const size_t last = std::min<size_t>(first + backlog_.chunk_size, end);
            std::vector<Row> chunk(rows.begin() + first, rows.begin() + last);
            first = last;
            const bool after_a_take = last_taken_;
            auto stamped = co_await send(chunk);
            if (!stamped && stamped.error().refusal) {
                const Refusal refusal = *stamped.error().refusal;
                CO_TRY(co_await judge(std::move(chunk), refusal, {rows.begin() + first, rows.begin() + end}, end,
                                      {.refused_before = refused_before, .after_a_take = after_a_take}));
            } else {
                CO_TRY(std::move(stamped));
            }
        }
        co_return Result<void, TickError>();
    }

    struct Circumstances {
        bool refused_before;
        /// The platform took the request before the chunk's.
        bool after_a_take;
    };

    /// `behind` are the rows that wait after the chunk; those that go ahead are cut from the end of `end`.
    Task<Result<void, TickError>> judge(std::vector<Row> chunk, Refusal refusal, std::vector<Row> behind, size_t& end,
                                        Circumstances circumstances) {
        size_t asked = 1;
        bool sound = circumstances.after_a_take;
        if (!sound) {
            CO_TRY_ASSIGN(sound, co_await ask_the_row_taken_last(refusal, asked));
        }
        if (!sound && !behind.empty()) {
            const size_t far = behind.size() - std::min<size_t>(backlog_.chunk_size, behind.size());
            ++asked;
            auto taken = co_await send({behind.begin() + static_cast<ptrdiff_t>(far), behind.end()});
            if (taken) {
                sound = true;
                end -= behind.size() - far;
            } else if (!taken.error().refusal) {
                co_return std::unexpected(std::move(taken.error()));
            }
        }
        // For each row, the refusal of the smallest part that held it.
        std::vector<Refusal> why(chunk.size(), refusal);
        // Until a row is known to be sound, the chunk's rows go alone from its end, which the rows at fault at the
        // head of the backlog are furthest from.
        size_t searched = chunk.size();
        std::vector<size_t> refused_alone;
        while (!sound && searched > 0 && chunk.size() > 1 && asked < account_question_limit) {
            --searched;
            ++asked;
            auto alone = co_await send({chunk[searched]});
            if (alone) {
                sound = true;
            } else if (alone.error().refusal) {
                refused_alone.push_back(searched);
                why[searched] = *alone.error().refusal;
            } else {
                co_return std::unexpected(std::move(alone.error()));
            }
        }
        if (!sound) {
            co_return std::unexpected(accounts_refusal(refusal));
        }
        density_.at_fault += refused_alone.size();
        density_.judged += chunk.size() - searched;
        FaultSearch search(searched, density_,
                           {.refused = refused_alone.empty(), .row_by_row = circumstances.refused_before});
        // An account whose refusals begin in mid-search is asked about in the same way.
        size_t refused_in_a_row = 0;
        while (const auto part = search.next()) {
            if (refused_in_a_row == account_question_limit) {
                refused_in_a_row = 0;
                CO_TRY(co_await ask_the_row_taken_last(refusal, asked));
            }
            auto answer = co_await send({chunk.begin() + part->begin, chunk.begin() + part->end});
            if (answer) {
                search.taken();
                refused_in_a_row = 0;
            } else if (answer.error().refusal) {
                search.refused();
                ++refused_in_a_row;
                std::fill(why.begin() + part->begin, why.begin() + part->end, *answer.error().refusal);
            } else {
                co_return std::unexpected(std::move(answer.error()));
            }
        }
        for (const size_t index : refused_alone) {
            note_refusal(chunk[index], why[index]);
        }
        for (const size_t index : search.at_fault()) {
            note_refusal(chunk[index], why[index]);
        }
        co_return Result<void, TickError>();
    }

    /// True once the platform has taken it again; the account's refusal when it is refused as the chunk was. Refused
    /// otherwise, it tells nothing, and is no longer taken for sound.
    Task<Result<bool, TickError>> ask_the_row_taken_last(const Refusal& refusal, size_t& asked) {
        auto& taken = refusals().taken;
        if (!taken || taken->first != context_.user()) {
            co_return false;
        }
        ++asked;
        auto again = co_await backlog_.send(context_, {taken->second});
        last_taken_ = again.has_value();
        if (again) {
            co_return true;
        }
        if (!again.error().refusal) {
            co_return std::unexpected(std::move(again.error()));
        }
        if (again.error().refusal->status == refusal.status) {
            co_return std::unexpected(accounts_refusal(*again.error().refusal));
        }
        taken.reset();
        co_return false;
    }

    /// Sends rows that are pending, and learns from the answer.
    Shipped send(std::vector<Row> rows) {
        auto stamped = co_await backlog_.send(context_, rows);
        last_taken_ = stamped.has_value();
        if (stamped) {
            shipped_ += *stamped;
            for (const Row& row : rows) {
                refusals().rows.erase(row.id);
            }
            refusals().taken.emplace(context_.user(), rows.back());
        }
        co_return stamped;
    }

    static TickError accounts_refusal(const Refusal& refusal) {
        TickError failure(Error(refusal).context("the platform refuses every upload of this account"));
        failure.of_the_account = true;
        return failure;
    }

    /// Written once as a warning, when the row is first refused, as each row costs a line.
    void note_refusal(const Row& row, const Refusal& refusal) {
        Retry& retry = refusals().rows[row.id];
        ++retry.refusals;
        const Duration wait = retry_interval(retry.refusals);
        retry.due = now() + wait;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
        const LogField fields[] = {{"resource", backlog_.resource}, {backlog_.id_field, row.id},
                                   {"status", refusal.status},      {"message", refusal.detail},
                                   {"attempts", retry.refusals},    {"retry_in_s", seconds}};
        sync_logger.write(retry.refusals == 1 ? LogLevel::Warn : LogLevel::Debug,
                          fmt::format("{}: platform refused an item — trying it again later", backlog_.uploader),
                          fields);
    }

    Backlog<Row> backlog_;
    SyncContext context_;
    FaultDensity density_;
    size_t shipped_ = 0;
    bool last_taken_ = false;
};

template <class Row>
Shipped upload_backlog(Backlog<Row> backlog, SyncContext context) {
    BacklogTick<Row> tick(std::move(backlog), std::move(context));
    co_return co_await tick.run();
}

} // namespace tarnvel::daemon
