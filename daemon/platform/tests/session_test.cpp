#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "daemon/platform/session.h"

// What involves the platform is tested end to end; here is what needs a clock of its own.
namespace tarnvel::daemon {
namespace {

SIMULATED_TEST(PlatformSession, ASignInThatNobodyFinishesFailsAfterFiveMinutes) {
    const PlatformSession session(EventBus(), {}, co_await asio::this_coro::executor);
    const SignInStart start = testing::must(co_await session.start_sign_in("https://platform.test"));

    co_await wait_any(299s);
    EXPECT_EQ(Json(session.take_sign_in_outcome(start.state)).dump(), R"({"status":"pending"})");
    co_await wait_any(2s);
    EXPECT_EQ(session.take_sign_in_outcome(start.state).message, "Sign-in timed out — try again.");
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
    EXPECT_EQ(now() - start, 5s);
}

} // namespace
} // namespace tarnvel::daemon
