/*
 * Checks the time limits of a sign-in and of the wait for a restore, and that a client is only
 * given out with the user its token belongs to. The first two tests measure exact durations on a
 * simulated clock. The third runs against a loopback server that answers with the token itself as
 * the user, so a mismatched pair would show.
 */
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "daemon/platform/session.h"
#include "daemon/secrets/secret_store.h"

// Most of the session is tested end to end; here is what needs a clock of its own or is not seen through the API.
namespace tarnvel::daemon {
namespace {

SIMULATED_TEST(PlatformSession, ASignInThatNobodyFinishesFailsAfterFiveMinutes) {
    const PlatformSession session(EventBus(), {}, co_await asio::this_coro::executor);
    const SignInStart start = testing::must(co_await session.start_sign_in("https://platform.test"));

    // The two waits straddle the limit of 300 s: at 299 s the attempt is still pending, at 301 s
    // it has failed.
    co_await wait_any(299s);
    EXPECT_EQ(Json(session.take_sign_in_outcome(start.state)).dump(), R"({"status":"pending"})");
    co_await wait_any(2s);
    EXPECT_EQ(session.take_sign_in_outcome(start.state).message, "Sign-in timed out — try again.");
    // Asking while the attempt is pending leaves it in place, but a final outcome is handed out
    // once, after which its state is unknown.
    EXPECT_EQ(session.take_sign_in_outcome(start.state).message, "sign-in attempt expired or never started");
    co_await session.shutdown();
}

SIMULATED_TEST(PlatformSession, TheWaitForTheRestoreEndsWithItOrAtTheLimit) {
    const PlatformSession session(EventBus(), {}, co_await asio::this_coro::executor);
    const Instant start = now();
    co_await session.wait_restored(5s);
    EXPECT_EQ(now() - start, 5s);

    co_await session.restore_session();
    co_await session.wait_restored(5s);
    // Still exactly 5 s in all: the second wait returned without using any of its own limit.
    EXPECT_EQ(now() - start, 5s);
}

/// Takes every token for the name of its user.
Task<http::Response> answer_as_the_platform(http::Request request) {
    const std::string user = replace_all(testing::must(request.headers.get("Authorization")), "Bearer ", "");
    co_return http::text(http::Status::ok,
                         Json::object({{"id", user}, {"login", user}, {"role", "member"}, {"tier", "free"}}).dump());
}

ASYNC_TEST(PlatformSession, NeverPairsAUserWithATokenThatIsNotKnownToBeTheirs) {
    const testing::LoopbackServer server(answer_as_the_platform);
    const PlatformSession session(EventBus(), {}, co_await asio::this_coro::executor);
    for (const std::string user : {"ada", "grace"}) {
        put_secret(platform_token_key, Json(StoredCredential{server.url(), user}).dump());
        // In the second round the session still knows ada while grace's token is stored, so it
        // must give no client until a refresh has asked whose token it is.
        EXPECT_FALSE(session.signed_in_client()) << user;
        co_await session.refresh_session();
        EXPECT_EQ(session.signed_in_client(), (SignedInClient{platform::PlatformClient(server.url(), user), user}));
    }

    delete_secret(platform_token_key);
    EXPECT_FALSE(session.signed_in_client());
    // The account id outlives the token, so it alone does not prove that the user is signed in.
    EXPECT_EQ(session.platform_account_id(), "grace");
    EXPECT_EQ(testing::error_of(co_await session.send_client_heartbeat()), "no platform token stored");
}

} // namespace
} // namespace tarnvel::daemon
