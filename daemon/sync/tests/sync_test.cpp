#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"
#include "daemon/secrets/secret_store.h"
#include "daemon/sync/flows_pull.h"
#include "daemon/sync/uploader.h"

#include <gmock/gmock.h>

// Sync end to end is in tests/; here is how a backlog meets a platform that refuses, with rows of its own, and how a
// pull meets one that never ends.
namespace tarnvel::daemon {
namespace {

using testing::must;

struct Row {
    int id;
};

/// What the platform holds, and what it refuses: the rows of `at_fault` with 422, or everything with `whole_account`.
struct Platform {
    std::vector<Row> pending;
    std::set<int> at_fault;
    std::optional<int> whole_account;
    std::vector<std::vector<int>> requests;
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
    const bool faulty = std::ranges::any_of(ids, [](int id) { return stand_in.at_fault.contains(id); });
    if (stand_in.whole_account || faulty) {
        const int status = stand_in.whole_account.value_or(422);
        co_return std::unexpected(TickError(platform::error_from_status(status, "https://platform.test/sync", "no")));
    }
    std::erase_if(stand_in.pending, [&](const Row& row) { return std::ranges::find(ids, row.id) != ids.end(); });
    co_return chunk.size();
}

std::atomic<int> flow_pages_listed = 0;

/// Knows every token as ada's, and lists her published flows without end, one a page.
Task<http::Response> answer_as_the_platform(http::Request request) {
    if (request.path == "/api/voice/flows/published") {
        const int page = ++flow_pages_listed;
        co_return http::text(http::Status::ok,
                             fmt::format(R"({{"items":[{{"id":"f{0}","name":"n","version":1,"yaml":"",)"
                                         R"("publishedAt":"2025-03-01T12:00:00Z"}}],"nextAfter":"c{0}"}})",
                                         page));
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

    void fill(int rows) {
        for (int id = 0; id < rows; ++id) {
            stand_in.pending.push_back({id});
        }
    }

    const testing::TempDir dir;
    const testing::LoopbackServer server{answer_as_the_platform};
    std::optional<SyncContext> context;
    std::shared_ptr<Refusals<Row>> refusals = std::make_shared<Refusals<Row>>();
};

ASYNC_TEST_F(SignedIn, ARefusalOfTheWholeAccountSetsNothingAsideAndCostsThreeRequestsATick) {
    fill(120);
    for (const int status : {403, 404, 400}) {
        stand_in.whole_account = status;
        stand_in.requests.clear();
        const auto refused = co_await tick();
        EXPECT_EQ(refused.error().cause.chain(),
                  fmt::format("the platform refuses every upload of this account: HTTP {} from "
                              "https://platform.test/sync: no",
                              status));
        EXPECT_FALSE(refused.error().refusal);
        EXPECT_EQ(stand_in.requests.size(), 3) << status;
    }
    EXPECT_THAT(refusals->set_aside, ::testing::IsEmpty());

    stand_in.whole_account.reset();
    EXPECT_EQ((co_await tick()).value_or(0), 120);
    EXPECT_THAT(stand_in.pending, ::testing::IsEmpty());
    co_await close();
}

ASYNC_TEST_F(SignedIn, RowsAtFaultAreSetAsideWhereverTheyStandAndTheOthersGoUp) {
    // The rows at fault among three, and the ticks that it takes: at both ends of the chunk, they pass once for the
    // account's refusal, and the next tick tries the middle row alone.
    const std::tuple<std::set<int>, int, size_t> cases[] = {{{1}, 1, 2}, {{0}, 1, 2}, {{2}, 1, 2}, {{0, 2}, 2, 1}};
    for (const auto& [at_fault, ticks, shipped] : cases) {
        stand_in = {};
        refusals = std::make_shared<Refusals<Row>>();
        fill(3);
        stand_in.at_fault = at_fault;
        for (int tick_count = 1; tick_count < ticks; ++tick_count) {
            EXPECT_FALSE(co_await tick()) << *at_fault.begin();
        }
        EXPECT_EQ((co_await tick()).value_or(0), shipped) << *at_fault.begin();
        EXPECT_EQ(refusals->set_aside, at_fault);
        EXPECT_EQ(stand_in.pending.size(), at_fault.size());
    }
    co_await close();
}

ASYNC_TEST_F(SignedIn, AFlowListingThatNeverEndsIsCutOffAfterAThousandPagesAndKeepsWhatCame) {
    const testing::LogCapture log;
    co_await sign_in();
    const StoredFlowDefinition earlier{.id = "earlier", .owner_account_id = context->owner, .name = "n", .version = 1};
    must(co_await context->db.upsert_flow_definition(earlier));
    EXPECT_TRUE(co_await run_flows_leg(*context));
    EXPECT_EQ(flow_pages_listed, 1000);
    EXPECT_THAT(log.text(), ::testing::HasSubstr("pulling call-flow definitions failed err=listing published flows "
                                                 "from platform: the platform listed more than 1000 pages"));
    EXPECT_THAT(log.text(), ::testing::HasSubstr("cached=1000 changed=1000 pruned=0"));
    EXPECT_EQ(must(co_await context->db.list_flow_versions(context->owner)).size(), 1001);
    co_await close();
}

} // namespace
} // namespace tarnvel::daemon
