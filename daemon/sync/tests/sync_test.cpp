#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"
#include "daemon/secrets/secret_store.h"
#include "daemon/sync/backlog_tick.h"
#include "daemon/sync/fault_search.h"
#include "daemon/sync/flows_pull.h"

#include <gmock/gmock.h>

#include <bit>
#include <random>

// Sync end to end is in tests/; here is how a backlog meets a platform that refuses, with rows of its own, and how a
// pull meets one that never ends.
namespace tarnvel::daemon {
namespace {

using testing::must;

struct Row {
    int id;
};

/// What the platform holds, and what it refuses: the rows of `at_fault` with 422, or everything with `whole_account`
/// (from the request numbered `whole_account_from` on). The request numbered `times_out` is not answered in time.
struct Platform {
    std::vector<Row> pending;
    std::set<int> at_fault;
    std::optional<int> whole_account;
    size_t whole_account_from = 1;
    std::optional<size_t> times_out;
    std::vector<std::vector<int>> requests;
    std::set<int> held;
};

Platform stand_in;

Task<Result<std::vector<Row>>> list(SyncContext, uint32_t limit) {
    co_return std::vector(stand_in.pending.begin(),
                          stand_in.pending.begin() + std::min<size_t>(limit, stand_in.pending.size()));
}

Shipped send(SyncContext, std::vector<Row> chunk) {
    std::vector<int> ids;
    std::ranges::transform(chunk, std::back_inserter(ids), &Row::id);
    stand_in.requests.push_back(ids);
    for (const int id : ids) {
        EXPECT_FALSE(stand_in.held.contains(id)) << id << " is sent again";
    }
    if (stand_in.requests.size() == stand_in.times_out) {
        co_return std::unexpected(
            TickError(platform::PlatformClientError{platform::PlatformClientError::Kind::Timeout}));
    }
    const bool faulty = std::ranges::any_of(ids, [](int id) { return stand_in.at_fault.contains(id); });
    if ((stand_in.whole_account && stand_in.requests.size() >= stand_in.whole_account_from) || faulty) {
        const int status = stand_in.whole_account.value_or(422);
        co_return std::unexpected(TickError(platform::error_from_status(status, "https://platform.test/sync", "no")));
    }
    std::erase_if(stand_in.pending, [&](const Row& row) { return std::ranges::find(ids, row.id) != ids.end(); });
    stand_in.held.insert(ids.begin(), ids.end());
    co_return chunk.size();
}

std::atomic<int> flow_pages_listed = 0;

/// Knows every token as ada's, and lists her published flows without end: one a page, then pages of none.
Task<http::Response> answer_as_the_platform(http::Request request) {
    if (request.path == "/api/voice/flows/published") {
        const int page = ++flow_pages_listed;
        const std::string flow = fmt::format(
            R"({{"id":"f{}","name":"n","version":1,"yaml":"","publishedAt":"2025-03-01T12:00:00Z"}})", page);
        co_return http::text(http::Status::ok,
                             fmt::format(R"({{"items":[{}],"nextAfter":"c{}"}})", page <= 5 ? flow : "", page));
    }
    co_return http::text(http::Status::ok, R"({"id":"ada","login":"ada","role":"member","tier":"free"})");
}

struct SignedIn : ::testing::Test {
    SignedIn() { stand_in = {}; }

    /// One tick, with the refusals learnt so far.
    Task<Result<size_t, TickError>> tick() {
        co_await sign_in();
        co_return co_await upload_backlog<Row>({.list = list, .send = send, .refusals = refusals, .chunk_size = 50},
                                               *context);
    }

    Task<> sign_in() {
        if (!context) {
            put_secret(platform_token_key, Json(StoredCredential{server.url(), "token"}).dump());
            const Executor executor = co_await asio::this_coro::executor;
            const EventBus bus;
            const PlatformSession session(bus, {}, executor);
            co_await session.refresh_session();
            context.emplace(SyncServices{session, must(co_await Db::open_at(dir / "tarnvel.db", bus)), bus},
                            must(session.signed_in_client()), StopToken());
        }
    }

    /// Ends what signing in and opening the database started, while the runtime is still there.
    Task<> close() {
        co_await context->session.shutdown();
        co_await context->db.stop_followers();
        context.reset();
    }

    void fill(int rows, int first = 0) {
        for (int id = first; id < first + rows; ++id) {
            stand_in.pending.push_back({id});
        }
    }

    /// Time passes for the rows that wait after a refusal.
    void let_refused_rows_go_again() const {
        for (auto& [id, retry] : refusals->rows) {
            retry.due = now();
        }
    }

    std::set<int> refused_rows() const {
        std::set<int> ids;
        for (const auto& [id, retry] : refusals->rows) {
            ids.insert(id);
        }
        return ids;
    }

    const testing::TempDir dir;
    const testing::LoopbackServer server{answer_as_the_platform};
    std::optional<SyncContext> context;
    std::shared_ptr<Refusals<Row>> refusals = std::make_shared<Refusals<Row>>();
};

TEST(RetryInterval, ATickThenTwiceAsLongEachTimeAtMostAnHour) {
    for (const auto [refusals, interval] :
         {std::pair<uint32_t, Duration>{1, 30s}, {2, 60s}, {3, 120s}, {7, 1920s}, {8, 1h}, {9, 1h}, {100'000, 1h}}) {
        EXPECT_EQ(retry_interval(refusals), interval) << refusals;
    }
}

/// Searches a refused chunk of `rows` as a platform answers that refuses every part that holds one of `at_fault`,
/// and gives the requests that it took.
size_t search(size_t rows, const std::set<int>& at_fault, FaultDensity& density, bool row_by_row = false) {
    FaultSearch search(rows, density, {.row_by_row = row_by_row});
    size_t requests = 0;
    while (const auto part = search.next()) {
        ++requests;
        const auto faulty = at_fault.lower_bound(static_cast<int>(part->begin));
        faulty != at_fault.end() && *faulty < static_cast<int>(part->end) ? search.refused() : search.taken();
    }
    EXPECT_EQ(std::set<int>(search.at_fault().begin(), search.at_fault().end()), at_fault) << rows;
    return requests;
}

std::set<int> every(int step, int from, int to) {
    std::set<int> rows;
    for (int row = from; row < to; row += step) {
        rows.insert(row);
    }
    return rows;
}

TEST(FaultSearch, FindsTheRowsAtFaultForAboutTheCostOfSendingEachAloneAndFarLessWhereTheyAreFew) {
    // The rows, those at fault, and the most requests that finding them may take.
    const std::tuple<size_t, std::set<int>, size_t> cases[] = {
        {1, {0}, 0},
        {2, {1}, 1},
        {3, {1}, 3},
        {3, {0, 2}, 4},
        {50, {0}, 12},
        {50, {49}, 12},
        {50, {17}, 12},
        {50, {3, 40}, 20},
        {50, every(1, 0, 10), 24},
        {50, every(1, 0, 50), 50 + 12},
        {50, every(2, 0, 50), 50 + 12},
        {50, every(2, 1, 50), 50 + 12},
    };
    for (const auto& [rows, at_fault, most] : cases) {
        FaultDensity density;
        EXPECT_LE(search(rows, at_fault, density), most) << rows << " rows, " << at_fault.size() << " at fault";
    }
}

TEST(FaultSearch, GoesRowByRowOnceManyRowsWereAtFaultAndForRowsRefusedBefore) {
    FaultDensity density;
    search(50, every(2, 0, 50), density);
    EXPECT_EQ(search(50, every(2, 1, 50), density), 50);
    for (const auto& [at_fault, requests] : {std::pair{every(1, 0, 10), 10}, {std::set{9}, 9}}) {
        FaultDensity fresh;
        EXPECT_EQ(search(10, at_fault, fresh, true), requests);
    }
}

TEST(FaultSearch, FindsAnyFaultsExactly) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        const size_t rows = 1 + random() % 50;
        std::set<int> at_fault{static_cast<int>(random() % rows)};
        for (size_t row = 0; row < rows; ++row) {
            if (random() % 8 == 0) {
                at_fault.insert(static_cast<int>(row));
            }
        }
        FaultDensity density;
        EXPECT_LE(search(rows, at_fault, density), rows + 2 * std::bit_width(rows)) << rows << " rows";
    }
}

ASYNC_TEST_F(SignedIn, ARefusalOfTheWholeAccountSetsNothingAsideAndCostsAFewRequestsATick) {
    // Before any row was taken, and after: no row that the platform holds tells it.
    for (const bool taken_before : {false, true}) {
        fill(120, taken_before ? 120 : 0);
        for (const int status : {403, 404, 400}) {
            stand_in.whole_account = status;
            stand_in.requests.clear();
            const auto refused = co_await tick();
            EXPECT_EQ(refused.error().cause.chain(),
                      fmt::format("the platform refuses every upload of this account: HTTP {} from "
                                  "https://platform.test/sync: no",
                                  status));
            EXPECT_TRUE(refused.error().of_the_account);
            EXPECT_FALSE(refused.error().refusal);
            EXPECT_LE(stand_in.requests.size(), account_question_limit) << status << " " << taken_before;
            EXPECT_GE(stand_in.requests.size(), 2) << status << " " << taken_before;
        }
        EXPECT_THAT(refusals->rows, ::testing::IsEmpty());
        stand_in.whole_account.reset();
        stand_in.requests.clear();
        EXPECT_EQ((co_await tick()).value_or(0), 120);
        EXPECT_THAT(stand_in.pending, ::testing::IsEmpty());
        EXPECT_EQ(stand_in.requests.size(), 3);
    }
    co_await close();
}

ASYNC_TEST_F(SignedIn, ARefusalOfTheWholeAccountThatBeginsInMidTickEndsItAfterAFewRequests) {
    fill(400);
    stand_in.whole_account = 403;
    stand_in.whole_account_from = 3;
    const auto refused = co_await tick();
    EXPECT_TRUE(!refused && refused.error().of_the_account);
    EXPECT_EQ(stand_in.pending.size(), 300);
    EXPECT_LE(stand_in.requests.size(), 3 + 2 * account_question_limit);
    EXPECT_THAT(refusals->rows, ::testing::IsEmpty());
    co_await close();
}

ASYNC_TEST_F(SignedIn, RowsAtFaultWaitWhereverTheyStandAndNoneHoldsBackTheOthers) {
    // The rows, those at fault, and the most requests that the tick may take.
    std::set<int> at_both_ends = every(1, 0, 10);
    at_both_ends.merge(every(1, 110, 120));
    const std::tuple<int, std::set<int>, size_t> cases[] = {
        {3, {1}, 4},
        {3, {0}, 4},
        {3, {2}, 4},
        {3, {0, 2}, 5},
        {100, every(1, 0, 50), 2 + 50 + 12 + 5},
        {120, at_both_ends, 60},
        // The newest is sound, and those before it at fault.
        {121, at_both_ends, 60},
        {4000, every(2, 0, 4000), 4000 + 80 + 60},
    };
    for (const auto& [rows, at_fault, most] : cases) {
        stand_in = {};
        refusals = std::make_shared<Refusals<Row>>();
        fill(rows);
        stand_in.at_fault = at_fault;
        EXPECT_EQ((co_await tick()).value_or(0), rows - at_fault.size()) << rows;
        EXPECT_EQ(refused_rows(), at_fault) << rows;
        EXPECT_EQ(stand_in.pending.size(), at_fault.size()) << rows;
        EXPECT_LE(stand_in.requests.size(), most) << rows;
    }
    co_await close();
}

ASYNC_TEST_F(SignedIn, ARefusedRowGoesAgainAfterItsIntervalAfterTheOthersAndIsTakenOnceItIsMended) {
    fill(3);
    stand_in.at_fault = {1};
    EXPECT_EQ((co_await tick()).value_or(0), 2);
    // A later row goes at once; the refused one waits its interval.
    stand_in.pending.push_back({3});
    stand_in.requests.clear();
    EXPECT_EQ((co_await tick()).value_or(0), 1);
    EXPECT_EQ(stand_in.requests, (std::vector<std::vector<int>>{{3}}));

    // Still at fault, it costs a request and waits twice as long. It goes after the rows that were never refused.
    let_refused_rows_go_again();
    stand_in.pending.push_back({4});
    stand_in.requests.clear();
    EXPECT_EQ((co_await tick()).value_or(0), 1);
    EXPECT_EQ(stand_in.requests, (std::vector<std::vector<int>>{{4}, {1}}));
    EXPECT_EQ(refusals->rows.at(1).refusals, 2);
    EXPECT_GT(refusals->rows.at(1).due, now() + 50s);

    stand_in.at_fault.clear();
    let_refused_rows_go_again();
    EXPECT_EQ((co_await tick()).value_or(0), 1);
    EXPECT_THAT(stand_in.pending, ::testing::IsEmpty());
    EXPECT_THAT(refusals->rows, ::testing::IsEmpty());
    co_await close();
}

ASYNC_TEST_F(SignedIn, ASearchCutShortHoldsNothingAgainstAnyRow) {
    // Refused, then the last row and the first half taken, then a time-out.
    fill(50);
    stand_in.at_fault = {40};
    stand_in.times_out = 4;
    EXPECT_FALSE(co_await tick());
    EXPECT_EQ(stand_in.pending.size(), 24);
    EXPECT_THAT(refusals->rows, ::testing::IsEmpty());
    EXPECT_EQ((co_await tick()).value_or(0), 23);
    EXPECT_EQ(refused_rows(), std::set{40});
    co_await close();
}

ASYNC_TEST_F(SignedIn, AfterAnAccountsRefusalARowAtFaultInAChunkOfOddLengthIsStillItsOwn) {
    fill(3);
    stand_in.whole_account = 403;
    EXPECT_FALSE(co_await tick());
    stand_in.whole_account.reset();
    stand_in.at_fault = {1};
    EXPECT_EQ((co_await tick()).value_or(0), 2);
    EXPECT_EQ(refused_rows(), std::set{1});
    co_await close();
}

ASYNC_TEST_F(SignedIn, AFlowListingThatNeverEndsIsCutOffAfterAThousandEmptyPagesAndKeepsWhatCame) {
    const testing::LogCapture log;
    co_await sign_in();
    const StoredFlowDefinition earlier{.id = "earlier", .owner_account_id = context->owner, .name = "n", .version = 1};
    must(co_await context->db.upsert_flow_definition(earlier));
    EXPECT_TRUE(co_await run_flows_leg(*context));
    EXPECT_EQ(flow_pages_listed, 1005);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("pulling call-flow definitions failed err=listing published flows "
                                                 "from platform: the platform listed 1000 pages in a row without a "
                                                 "flow cached=5 changed=5 pruned=0\n"));
    EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("pulled call-flow definitions")));
    EXPECT_EQ(must(co_await context->db.list_flow_versions(context->owner)).size(), 6);
    co_await close();
}

} // namespace
} // namespace tarnvel::daemon
