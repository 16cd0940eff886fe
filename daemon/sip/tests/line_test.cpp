/*
 * Drives a Line against a scripted SIP peer, with a database and a session behind it. A test calls
 * start(), which leaves the line registered, then sends or answers single messages and checks what
 * arrives, the line's status and the end reasons seen on the bus. What the peer is not told to
 * answer stays unanswered, which is how the tests make an outage. stop() then takes the fixture
 * apart in reverse order. The waits of minutes and hours run on simulated time.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/http_server.h"
#include "base/testing/sandbox.h"
#include "daemon/secrets/secret_store.h"
#include "daemon/sip/line.h"
#include "sip/testing/peer.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace tarnvel::testing;
using namespace ::testing;

/// Takes every token for the name of its user.
Task<http::Response> answer_as_the_platform(http::Request request) {
    const std::string user = replace_all(must(request.headers.get("Authorization")), "Bearer ", "");
    co_return http::text(http::Status::ok,
                         Json::object({{"id", user}, {"login", user}, {"role", "member"}, {"tier", "free"}}).dump());
}

/// A line, and the peer that is its server and its callers.
class LineTest : public Test {
protected:
    /// Leaves the line registered.
    Task<> start() {
        const Executor executor = co_await asio::this_coro::executor;
        db = must(co_await Db::open_at(home_ / "tarnvel.db", bus_));
        peer.emplace(executor).listen();
        account = {{.id = Uuid::random(),
                    .username = "alice",
                    .domain = "127.0.0.1",
                    .port = peer->address().port(),
                    .register_expires = 3600,
                    .keepalive_secs = keepalive / 1s}};
        session.emplace(bus_, PlatformOptions{}, executor);
        line.emplace(SipServices{bus_, *db, *session, Transcriber(executor, bus_, ""), "t"}, account.id, executor);
        // The row has to be there before bring_up, which starts nothing for an account that has
        // gone from the database. It has no owner, in keeping with a session in which nobody is
        // signed in.
        must(co_await db->upsert_account(account, std::nullopt));
        TaskGroup server(executor);
        // bring_up waits for the answer to its REGISTER, so the answer has to come from a second
        // task.
        server.spawn("registrar", accept_register());
        must(co_await line->bring_up({account, "secret"}));
        co_await server.join();
    }

    /// The server says no more. Gives the time that the line took to stop.
    Task<Duration> stop() {
        const Instant asked = now();
        co_await line->shut_down();
        const Duration taken = now() - asked;
        co_await peer->stop();
        co_await session->shutdown();
        co_await db->stop_followers();
        // The reverse of the order in start(), as the line was built from db and session. These
        // members are declared above home_ and bus_, so if left to the destructor they would
        // outlive both.
        line.reset();
        session.reset();
        peer.reset();
        db.reset();
        co_return taken;
    }

    Task<> accept_register() { peer->reply(co_await peer->expect_request("REGISTER"), 200); }

    /// With another password, so that the runtime is replaced.
    Task<> bring_up_anew() { must(co_await line->bring_up({account, "changed"})); }

    /// The next REGISTER of another runtime than `earlier`'s.
    Task<sip::Request> next_attempt(sip::Request earlier) {
        // An unanswered REGISTER is repeated with the same Call-ID, so those copies are passed
        // over.
        for (;;) {
            auto request = co_await peer->expect_request("REGISTER");
            if (request.headers.get("Call-ID") != earlier.headers.get("Call-ID")) {
                co_return request;
            }
        }
    }

    Task<> ring() {
        peer->send(peer->invite());
        co_await peer->expect_response(100);
        co_await peer->expect_response(180);
    }

    CallId dial() { return line->runtime()->dial(must(sip::Uri::parse("sip:bob@example.test")), {}); }

    // Drains the subscription without waiting: a reason is returned once, and a later call gives
    // just what has come since. Changes that carry no reason are passed over.
    std::vector<CallEndReason> ends() {
        std::vector<CallEndReason> reasons;
        while (const auto delivery = call_states_.try_receive()) {
            if (const auto reason = std::get<event::CallStateChanged>(*delivery->event).reason) {
                reasons.push_back(*reason);
            }
        }
        return reasons;
    }

    // Read by start(), so a test has to change it before that; 30min becomes 1800 in
    // keepalive_secs, 20s becomes 20.
    Duration keepalive = 30min;
    SipAccountSettings account;
    std::optional<Db> db;
    std::optional<PlatformSession> session;
    std::optional<sip::testing::Peer> peer;
    std::optional<Line> line;

private:
    // The order of these members matters: data_dir_ is initialised from home_, and call_states_
    // from bus_.
    TempDir home_;
    ScopedEnv data_dir_{"TARNVEL_DATA_DIR", home_.path()};
    EventBus bus_;
    // Lives as long as the fixture, so ends() can still be asked after stop().
    EventSubscription call_states_ = bus_.subscribe_lossless(is_one_of<event::CallStateChanged>);
};

SIMULATED_TEST_F(LineTest, ACallThatRingsForFiveMinutesIsMissed) {
    co_await start();
    co_await ring();
    EXPECT_THAT(co_await peer->arrivals_within(5min - 1ms), IsEmpty());
    EXPECT_THAT(ends(), IsEmpty());
    co_await peer->expect_response(480);
    // The 480 can reach the peer before the line has finished with the call, so its tasks get a
    // moment first.
    co_await wait_any(Duration(1ms));
    EXPECT_THAT(ends(), ElementsAre(CallEndReason::Missed));
    EXPECT_FALSE(line->runtime()->has_calls());
    co_await stop();
}

SIMULATED_TEST_F(LineTest, ReconnectsWaitTwiceAsLongEachTimeAndAfreshAfterASuccess) {
    keepalive = 20s;
    co_await start();
    // The second round shows that the 200 at the end of the first has set the wait back to 1s.
    for (int outage = 0; outage < 2; ++outage) {
        sip::Request unanswered = co_await peer->expect_request("REGISTER");
        EXPECT_EQ(line->status().state, AccountState::Registered);
        // Doubling stops at 30s, where 16s would otherwise be followed by 32s.
        for (const Duration longest : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
            // An unanswered attempt fails when its transaction times out, so the wait is counted
            // from there. It may be up to a quarter shorter than the longest: for 8s, the next
            // attempt has to come 6000 to 8000 ms after the timeout.
            const Instant timed_out = now() + sip::transaction_timeout;
            unanswered = co_await next_attempt(unanswered);
            EXPECT_THAT((now() - timed_out) / 1ms, AllOf(Ge(longest * 3 / 4 / 1ms), Le(longest / 1ms)));
            EXPECT_EQ(line->status(), AccountStatus{AccountState::Connecting});
        }
        peer->reply(unanswered, 200);
    }
    co_await stop();
}

SIMULATED_TEST_F(LineTest, ARefusedReconnectIsTheLast) {
    keepalive = 20s;
    co_await start();
    // The first REGISTER is left unanswered to cause the reconnect, and the 403 goes to the
    // attempt that follows. Unlike silence, a refusal is not tried again.
    peer->reply(co_await next_attempt(co_await peer->expect_request("REGISTER")), 403);
    EXPECT_THAT(co_await peer->arrivals_within(1h), IsEmpty());
    EXPECT_EQ(line->status(), (AccountStatus{AccountState::Failed, "registration failed: 403 Forbidden"}));
    co_await stop();
}

SIMULATED_TEST_F(LineTest, ACallThatHasEndedDoesNotKeepALineFromReconnecting) {
    keepalive = 20s;
    co_await start();
    auto call = line->runtime()->find_call(dial());
    peer->reply(co_await peer->expect_request("INVITE"), 180);
    // A REGISTER goes unanswered within this minute, so the line counts as Connecting, yet it
    // keeps its runtime for the sake of the ringing call.
    co_await wait_any(Duration(1min));
    EXPECT_EQ(line->status().state, AccountState::Connecting);
    CO_ASSERT(line->runtime());

    // Its CANCEL goes unanswered.
    must(co_await std::exchange(call, {})->hang_up());
    // The test gave up its own pointer in the hang-up, so it does not keep the call alive while
    // the line moves on.
    co_await peer->arrivals_within(2s + 100ms);
    co_await accept_register();
    co_await wait_any(Duration(1ms));
    EXPECT_EQ(line->status().state, AccountState::Registered);
    co_await stop();
}

SIMULATED_TEST_F(LineTest, AServerThatHasDiedHoldsUpTheShutdownOnlyForSeconds) {
    co_await start();
    co_await ring();
    dial();
    peer->reply(co_await peer->expect_request("INVITE"), 180);
    // One incoming and one outgoing call are ringing, and nothing that the shutdown sends gets an
    // answer. The incoming one ends as Missed, the outgoing one as CancelledLocal.
    EXPECT_LE((co_await stop()) / 1ms, 6000);
    EXPECT_THAT(ends(), UnorderedElementsAre(CallEndReason::Missed, CallEndReason::CancelledLocal));
}

SIMULATED_TEST_F(LineTest, AnAccountThatHasGoneOrIsAnotherUsersIsNotStartedAgain) {
    for (const std::string_view taken_by : {"a deletion", "another user"}) {
        co_await start();
        if (taken_by == "a deletion") {
            must(co_await db->delete_account(account.id));
        } else {
            // start() stored the account without an owner, so this claim gives it to someone other
            // than the line's user.
            must(co_await db->claim_unclaimed_accounts("someone"));
        }
        TaskGroup server(co_await asio::this_coro::executor);
        // The one REGISTER to answer is the old runtime's farewell. bring_up then succeeds without
        // starting a new runtime, which the default status and the silent hour confirm.
        server.spawn("registrar", accept_register());
        co_await bring_up_anew();
        co_await server.join();
        EXPECT_EQ(line->status(), AccountStatus{}) << taken_by;
        EXPECT_THAT(co_await peer->arrivals_within(1h), IsEmpty()) << taken_by;
        co_await stop();
    }
}

SIMULATED_TEST_F(LineTest, ACallOnALineOfTheUserBeforeIsTurnedAway) {
    co_await start();
    const LoopbackServer platform(answer_as_the_platform);
    // The token doubles as the user's name, so the refresh signs in ada, while the line was
    // started with nobody signed in.
    put_secret(platform_token_key, Json(StoredCredential{platform.url(), "ada"}).dump());
    co_await session->refresh_session();
    // The credential serves the refresh alone; the session still knows ada without it.
    delete_secret(platform_token_key);
    CO_ASSERT(session->platform_account_id() == "ada");

    peer->send(peer->invite());
    co_await peer->expect_response(100);
    co_await peer->expect_response(480);
    EXPECT_FALSE(line->runtime()->has_calls());
    co_await stop();
}

SIMULATED_TEST_F(LineTest, AStopThatCutsTheFirstRegisterShortTakesItsBindingBack) {
    co_await start();
    TaskGroup asking(co_await asio::this_coro::executor);
    asking.spawn("bring-up", bring_up_anew());
    // This answers the old runtime's un-REGISTER. The new runtime's first REGISTER comes next and
    // is left unanswered.
    co_await accept_register();
    const sip::Request cut_short = co_await peer->expect_request("REGISTER");
    co_await line->shut_down();
    // The server may have stored the binding although its answer never came, so the line has to
    // remove it: the same registration by its Call-ID, with Expires 0.
    const sip::Request farewell = co_await peer->expect_request("REGISTER");
    EXPECT_EQ(farewell.headers.get("Call-ID"), cut_short.headers.get("Call-ID"));
    EXPECT_EQ(farewell.headers.get("Expires"), "0");
    // The interrupted bring-up has to return too, and without an error, as bring_up_anew() checks
    // with must().
    co_await asking.join();
    co_await stop();
}

SIMULATED_TEST_F(LineTest, ADialThatWasHungUpAnswersNoChallenge) {
    co_await start();
    const CallId id = dial();
    const sip::Request invite = co_await peer->expect_request("INVITE");
    must(co_await line->runtime()->find_call(id)->hang_up());
    peer->reply(invite, 407, {{"Proxy-Authenticate", "Digest realm=r, nonce=n"}});
    // SIP requires an ACK for the 407 as for any final error to an INVITE. A second INVITE with
    // credentials would revive a call that has been hung up.
    co_await peer->expect_request("ACK");
    EXPECT_THAT(co_await peer->arrivals_within(1min), IsEmpty());
    co_await stop();
}

SIMULATED_TEST_F(LineTest, AFloodOfCallsFindsTheLineBusy) {
    constexpr size_t most = 500;
    co_await start();
    // These calls are all left ringing, so the INVITE after the loop is the 501st.
    for (size_t i = 0; i < most; ++i) {
        co_await ring();
    }
    peer->send(peer->invite());
    co_await peer->expect_response(100);
    co_await peer->expect_response(486);
    co_await stop();
    // 500 reasons for 501 INVITEs: the call refused with 486 leaves no end reason on the bus.
    EXPECT_THAT(ends(), AllOf(SizeIs(most), Each(CallEndReason::Missed)));
}

} // namespace
} // namespace tarnvel::daemon
