#pragma once

#include "daemon/sync/fault_search.h"
#include "daemon/sync/uploader.h"

#include <map>
#include <set>

namespace tarnvel::daemon {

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
};

/// The rows of one table that wait to be uploaded.
template <class Row>
struct Backlog {
    /// The oldest pending rows.
    Task<Result<std::vector<Row>>> (*list)(SyncContext, uint32_t limit);
    /// Sends the rows and stamps them. It may leave some pending.
    std::function<Shipped(SyncContext, std::vector<Row> chunk)> send;
    std::shared_ptr<Refusals<Row>> refusals;
    /// How the log names the uploader, its resource, and a row's id.
    std::string_view uploader = "uploader";
    std::optional<std::string_view> resource;
    std::string_view id_field = "source_id";
    uint32_t chunk_size = 50;
    uint32_t list_limit = 200;
};

/// The most requests that the account's question costs, the refused chunk's own included.
inline constexpr size_t account_question_limit = 10;

/// One tick of a backlog: each pending row is offered once, a chunk at a time, and each is judged by the platform's
/// answer to it alone. Only pending rows are sent: nothing that the platform holds goes again to learn something, as
/// a row sent again may undo what has changed on the platform since.
///
/// A refusal (a 4xx other than 401, 408 and 429) is the account's when the platform takes nothing: before anything is
/// taken in the tick, the account's question sends pending rows alone from both ends of the listing (the newest rows,
/// which are the likeliest to be sound, and the refused chunk's own from its end), within `account_question_limit`
/// requests. Refused all, the refusal is the account's: nothing is set aside, and the tick ends. Otherwise a
/// `FaultSearch` finds the rows at fault, each of which waits `retry_interval` before it goes again, after the
/// others; the rows behind them go on in the same tick. An account whose refusals begin in mid-tick shows as a search
/// refused `account_question_limit` times in a row: as many rows that have not been offered then go alone, by turns
/// from both ends, and if the platform takes none of them, the refusal is the account's.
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
    using Judged = Result<void, TickError>;

    /// The rows of a listing, by their places in it.
    struct Listing {
        std::vector<Row> rows;
        /// Taken, or judged at fault.
        std::vector<bool> settled;
        /// Where the next chunk begins: the rows from here on have not been offered yet, but for those that went
        /// ahead to answer a question.
        size_t next = 0;
        bool refused_before = false;
    };

    /// What a question or a search sent, by the rows' places.
    struct Sent {
        std::vector<size_t> taken;
        std::vector<std::pair<size_t, Refusal>> refused_alone;
    };

    Refusals<Row>& refusals() { return *backlog_.refusals; }

    Task<Judged> upload(std::vector<Row> rows, bool refused_before) {
        listing_ = {.settled = std::vector<bool>(rows.size()), .refused_before = refused_before};
        listing_.rows = std::move(rows);
        while (!context_.is_over()) {
            std::vector<size_t> chunk;
            for (; listing_.next < listing_.rows.size() && chunk.size() < backlog_.chunk_size; ++listing_.next) {
                if (!listing_.settled[listing_.next]) {
                    chunk.push_back(listing_.next);
                }
            }
            if (chunk.empty()) {
                break;
            }
            auto stamped = co_await send(chunk);
            if (!stamped && stamped.error().refusal) {
                CO_TRY(co_await judge(std::move(chunk), *stamped.error().refusal));
            } else {
                CO_TRY(std::move(stamped));
            }
        }
        co_return Judged();
    }

    /// A chunk that the platform has refused whole.
    Task<Judged> judge(std::vector<size_t> chunk, Refusal refusal) {
        Sent asked;
        if (!taken_in_tick_) {
            CO_TRY_ASSIGN(asked, co_await ask_the_account(chunk));
            if (asked.taken.empty()) {
                co_return std::unexpected(accounts_refusal(refusal));
            }
        }
        density_.judged += asked.taken.size() + asked.refused_alone.size();
        density_.at_fault += asked.refused_alone.size();
        // A row of the chunk refused alone may be the chunk's only fault; otherwise the fault is among the rest.
        const bool rest_refused = std::ranges::none_of(asked.refused_alone, [&](const auto& refused) {
            return std::ranges::find(chunk, refused.first) != chunk.end();
        });
        std::erase_if(chunk, [&](size_t index) { return listing_.settled[index]; });
        CO_TRY_ASSIGN(Sent searched, co_await search(std::move(chunk), refusal, rest_refused));
        for (const auto& [index, why] : asked.refused_alone) {
            note_refusal(listing_.rows[index], why);
        }
        for (const auto& [index, why] : searched.refused_alone) {
            note_refusal(listing_.rows[index], why);
        }
        co_return Judged();
    }

    /// Sends pending rows alone until the platform takes one: from the far end of the listing and from the refused
    /// chunk's end, by turns. The chunk's rows go alone only when it has others, as alone it was the chunk.
    Task<Result<Sent, TickError>> ask_the_account(const std::vector<size_t>& chunk) {
        Sent sent;
        auto far = far_end();
        auto near = chunk.size() > 1 ? chunk.rbegin() : chunk.rend();
        for (size_t asked = 1; asked < account_question_limit && !context_.is_over(); ++asked) {
            const bool from_far = (asked % 2 == 1 && far) || near == chunk.rend();
            std::optional<size_t> row = from_far ? far : std::optional(*near);
            if (!row) {
                break;
            }
            CO_TRY_ASSIGN(const bool taken, co_await send_alone(*row, sent));
            if (taken) {
                break;
            }
            if (from_far) {
                far = far_end();
            } else {
                ++near;
            }
        }
        co_return sent;
    }

    /// Sends rows that have not been offered alone, by turns the newest and the oldest, until the platform takes one
    /// or `account_question_limit` of them have gone: rows at fault gather at either end as often as not.
    Task<Result<Sent, TickError>> ask_the_rows_ahead() {
        Sent sent;
        for (size_t asked = 0; asked < account_question_limit && !context_.is_over(); ++asked) {
            const auto row = asked % 2 == 0 ? far_end() : near_end();
            if (!row) {
                break;
            }
            CO_TRY_ASSIGN(const bool taken, co_await send_alone(*row, sent));
            if (taken) {
                break;
            }
        }
        co_return sent;
    }

    /// The newest row that has not been offered.
    std::optional<size_t> far_end() const {
        for (size_t index = listing_.rows.size(); index > listing_.next; --index) {
            if (!listing_.settled[index - 1]) {
                return index - 1;
            }
        }
        return std::nullopt;
    }

    /// The oldest row that has not been offered.
    std::optional<size_t> near_end() const {
        for (size_t index = listing_.next; index < listing_.rows.size(); ++index) {
            if (!listing_.settled[index]) {
                return index;
            }
        }
        return std::nullopt;
    }

    /// True when the platform has taken it; refused, it is settled as at fault.
    Task<Result<bool, TickError>> send_alone(size_t row, Sent& sent) {
        auto alone = co_await send({row});
        if (alone) {
            sent.taken.push_back(row);
            co_return true;
        }
        if (!alone.error().refusal) {
            co_return std::unexpected(std::move(alone.error()));
        }
        listing_.settled[row] = true;
        sent.refused_alone.emplace_back(row, *alone.error().refusal);
        co_return false;
    }

    /// Finds the rows at fault among `rows`, which the platform has refused together when `refused`.
    Task<Result<Sent, TickError>> search(std::vector<size_t> rows, Refusal refusal, bool refused) {
        Sent sent;
        // For each row, the refusal of the smallest part that held it.
        std::vector<Refusal> why(rows.size(), refusal);
        FaultSearch search(rows.size(), density_, {.refused = refused, .row_by_row = listing_.refused_before});
        size_t refused_in_a_row = 0;
        while (const auto part = search.next()) {
            if (refused_in_a_row == account_question_limit) {
                refused_in_a_row = 0;
                CO_TRY_ASSIGN(const Sent asked, co_await ask_the_rows_ahead());
                if (asked.taken.empty() && asked.refused_alone.size() == account_question_limit) {
                    co_return std::unexpected(accounts_refusal(refusal));
                }
                sent.refused_alone.insert(sent.refused_alone.end(), asked.refused_alone.begin(),
                                          asked.refused_alone.end());
            }
            const std::vector<size_t> sending(rows.begin() + part->begin, rows.begin() + part->end);
            auto answer = co_await send(sending);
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
        for (const size_t index : search.at_fault()) {
            listing_.settled[rows[index]] = true;
            sent.refused_alone.emplace_back(rows[index], why[index]);
        }
        co_return sent;
    }

    /// Sends pending rows of the listing, and learns from the answer.
    Shipped send(std::vector<size_t> places) {
        std::vector<Row> rows;
        for (const size_t index : places) {
            rows.push_back(listing_.rows[index]);
        }
        auto stamped = co_await backlog_.send(context_, rows);
        if (stamped) {
            taken_in_tick_ = true;
            shipped_ += *stamped;
            for (const size_t index : places) {
                listing_.settled[index] = true;
                refusals().rows.erase(listing_.rows[index].id);
            }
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
    Listing listing_;
    size_t shipped_ = 0;
    bool taken_in_tick_ = false;
};

template <class Row>
Shipped upload_backlog(Backlog<Row> backlog, SyncContext context) {
    BacklogTick<Row> tick(std::move(backlog), std::move(context));
    co_return co_await tick.run();
}

} // namespace tarnvel::daemon
