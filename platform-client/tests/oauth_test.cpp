#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "platform-client/oauth.h"

// What a browser can bring to the callback is tested end to end; here is what needs a clock of its own.
namespace tarnvel::platform {
namespace {

SIMULATED_TEST(BrowserSignIn, TimesOutDespiteASilentConnectionAndClosesItsPort) {
    const Instant start = now();
    auto login = testing::must(co_await build_login_url("https://platform.test", "client", "host", 300s));
    const auto callback = login.listener.local_endpoint();
    EXPECT_EQ(callback.address().to_string(), "127.0.0.1");

    asio::ip::tcp::socket silent(co_await asio::this_coro::executor);
    silent.connect(callback);
    EXPECT_EQ(testing::error_of(co_await await_login_token(std::move(login), {})), "sign-in timed out");
    EXPECT_EQ(now() - start, 300s);

    asio::ip::tcp::socket late(silent.get_executor());
    EXPECT_EQ(std::get<0>(co_await late.async_connect(callback, use_task)), asio::error::connection_refused);
}

} // namespace
} // namespace tarnvel::platform
