/*
 * Runs a `Registrar` against a scripted `Peer` on a simulated clock, and at the end against a real
 * Kamailio process. `Peer::start` yields the endpoint that the registrar sends through, so the
 * peer comes first and is stopped last or when the test wants the engine to end.
 * `answer_registers` plays the server with a list of statuses, and `register_against` runs it
 * beside a single registration. The keep-alive tests let the loop run in a task group and answer
 * it from the test body.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "base/testing/process.h"
#include "base/testing/sandbox.h"
#include "sip/registrar.h"
#include "sip/testing/peer.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using namespace ::testing;
using testing::Peer;

const Headers challenge{{"WWW-Authenticate", "Digest realm=r, nonce=n"}};

// Each status answers one REGISTER, in order and with the same headers. A challenge and the retry
// with credentials are two requests, so `{401, 202}` serves a single registration.
Task<> answer_registers(Peer& peer, std::vector<StatusCode> statuses, Headers headers) {
    for (const StatusCode status : statuses) {
        peer.reply(co_await peer.expect_request("REGISTER"), status, headers);
    }
}

// The server has to run as a task of its own, because `register_configured` returns only after the
// answers it waits for. The join then waits for the script to end, so `statuses` must list as many
// answers as the registrar sends requests.
Task<RegisterResult> register_against(Peer& peer, Registrar& registrar, std::vector<StatusCode> statuses,
                                      Headers headers = {}) {
    TaskGroup server(co_await asio::this_coro::executor);
    server.spawn("registrar", answer_registers(peer, std::move(statuses), std::move(headers)));
    const RegisterResult result = co_await registrar.register_configured();
    co_await server.join();
    co_return result;
}

SIMULATED_TEST(Registrar, TellsFailuresApartAndKeepsTheirRecord) {
    Peer peer(co_await asio::this_coro::executor);
    Registrar registrar(co_await peer.start(), 60, std::nullopt);
    // Held by reference, so the checks below see the record change from one registration to the
    // next.
    const RegistrationStatus& status = registrar.status();

    // The second 401 answers the request that carried credentials, which makes it final. A 407
    // without a challenge leaves nothing to retry with and gives the same error after one request.
    auto result = co_await register_against(peer, registrar, {401, 401}, challenge);
    EXPECT_EQ(error_of(result), "registration rejected: authentication failed");
    EXPECT_FALSE(result.error().is_transient());
    EXPECT_EQ(error_of(co_await register_against(peer, registrar, {407})), error_of(result));
    EXPECT_EQ(status.last_status, 401);

    // The record keeps 200 for a 202 answer, just as it still reads 401 after the 407. The
    // sequence number is 5 because the three registrations so far sent 2, 1 and 2 requests.
    EXPECT_EQ(must(co_await register_against(peer, registrar, {401, 202}, challenge)), 60);
    EXPECT_EQ(status.last_status, 200);
    EXPECT_EQ(status.last_error, std::nullopt);
    EXPECT_EQ(status.cseq, 5);

    result = co_await register_against(peer, registrar, {503});
    EXPECT_EQ(error_of(result), "registration failed: 503 ServiceUnavailable");
    EXPECT_EQ(status.last_error, "server returned 503 ServiceUnavailable");

    // Nobody answers this one. As no status arrived, `last_status` still holds the 503 from
    // before.
    result = co_await registrar.register_configured();
    EXPECT_EQ(error_of(result), "registration timed out");
    EXPECT_TRUE(result.error().is_transient());
    EXPECT_EQ(status.last_status, 503);

    co_await peer.stop();
    result = co_await registrar.register_configured();
    EXPECT_EQ(error_of(result), "engine stopped");
    EXPECT_TRUE(result.error().is_transient());
    EXPECT_EQ(status.register_count, 1);
    EXPECT_EQ(status.failure_count, 4);
}

// `refresh_delay` has to fall before the end of the grant. A grant of 60 s is refreshed after 50,
// one of 15 s after 10 and one of 1 s after half a second.
SIMULATED_TEST(Registrar, RefreshesBeforeTheGrantEnds) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    const std::string ours = must(endpoint->contact_uri()).to_string();
    struct Case {
        uint32_t expires;
        std::optional<uint32_t> keepalive;
        Headers granted;
        Duration delay;
    };
    // A keep-alive of 55 s is used although it is later than the usual 50, since it still lies
    // within the 60 granted; 300 s does not and is ignored, and 0 counts as none. A granted
    // `Expires` of 0 is ignored as well, leaving the 60 asked for. In the last case our own
    // contact's `expires=40` wins over the header's 900 and the other contact's 20, which gives 30
    // s.
    const std::vector<Case> cases{
        {60, {}, {}, 50s},
        {60, 0, {}, 50s},
        {15, {}, {}, 10s},
        {60, 55, {}, 55s},
        {60, 300, {}, 50s},
        {3600, 25, {{"Expires", "120"}}, 25s},
        {3600, {}, {{"Expires", "120"}}, 110s},
        {3600, {}, {{"Expires", "1"}}, 500ms},
        {60, {}, {{"Expires", "0"}}, 50s},
        {3600, {}, {{"Expires", "900"}, {"m", "<sip:alice@other>;expires=20, <" + ours + ";ob>;expires=40"}}, 30s},
    };
    for (const auto& [expires, keepalive, granted, delay] : cases) {
        Registrar registrar(endpoint, expires, keepalive);
        must(co_await register_against(peer, registrar, {200}, granted));
        EXPECT_EQ(registrar.refresh_delay() / 1ms, delay / 1ms) << expires;
    }
    co_await peer.stop();
}

// The loop goes on after a failure. It first waits 50 s, from the 60 asked for; the grant of 30 s
// then brings the next REGISTER at 70, which gets the 403. Another 20 s later one is sent that
// nobody answers, and it times out after SIP's 32 s, at 122. The peer stops at 130, 60 s after the
// 403, and this is reported at once, during the wait for the next refresh.
SIMULATED_TEST(Registrar, KeepAliveReportsEveryOutcomeAndLastTheEnginesStop) {
    Peer peer(co_await asio::this_coro::executor);
    Registrar registrar(co_await peer.start(), 60, std::nullopt);
    std::vector<std::string> reports;
    TaskGroup tasks(co_await asio::this_coro::executor);
    // The loop gets an empty stop token, so the join below returns only because the engine's stop
    // ends the loop.
    tasks.spawn("keep-alive", registrar.keepalive_loop({}, [&, start = now()](const RegisterResult& result) {
        reports.push_back(fmt::format("{} {}", (now() - start) / 1s, error_of(result)));
    }));
    co_await answer_registers(peer, {200, 403}, {{"Expires", "30"}});
    co_await wait_any(Duration(1min));
    co_await peer.stop();
    co_await tasks.join();
    EXPECT_THAT(reports, ElementsAre("50 (no error)", "70 registration failed: 403 Forbidden",
                                     "122 registration timed out", "130 engine stopped"));
}

// A line's own course: each outcome is logged as it comes, however soon the last one came.
SIMULATED_TEST(Registrar, LogsEveryRegistrationAndEveryFailedKeepAlive) {
    const LogCapture log;
    Peer peer(co_await asio::this_coro::executor);
    Registrar registrar(co_await peer.start(), 60, std::nullopt);
    TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("keep-alive", registrar.keepalive_loop(tasks.stop_token(), [](auto&) {}));
    co_await answer_registers(peer, {200, 200, 503, 200, 200}, {{"Expires", "30"}});
    // The next is sent once the last answer has been taken.
    co_await peer.expect_request("REGISTER");
    // The loop is stopped while its sixth REGISTER is still open and before the peer goes, so that
    // neither a time-out nor the engine's end becomes one more outcome.
    co_await tasks.stop_and_join();
    co_await peer.stop();
    // The collected lines are views into this string, so it must outlive them.
    const std::string text = log.text();
    std::vector<std::string_view> lines;
    for (const std::string_view line : split(text, '\n')) {
        if (line.contains("regist")) {
            lines.push_back(line);
        }
    }
    EXPECT_THAT(lines, ElementsAre("info registered expires=30", "info registered expires=30",
                                   "warn keepalive register failed: registration failed: 503 ServiceUnavailable",
                                   "info registered expires=30", "info registered expires=30"));
}

// The stop comes right after the 401, when the loop would otherwise send its credentials. The
// clock must not move during the join, the callback must not be called, and no further REGISTER
// may arrive within a minute.
SIMULATED_TEST(Registrar, AStoppedKeepAliveEndsAtOnceAndAnswersNoChallenge) {
    Peer peer(co_await asio::this_coro::executor);
    Registrar registrar(co_await peer.start(), 60, std::nullopt);
    TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("keep-alive", registrar.keepalive_loop(tasks.stop_token(), [](auto&) { ADD_FAILURE(); }));
    peer.reply(co_await peer.expect_request("REGISTER"), 401, challenge);
    const Instant stopped = now();
    co_await tasks.stop_and_join();
    EXPECT_EQ(now(), stopped);
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    co_await peer.stop();
}

ASYNC_TEST(Registrar, RegistersWithKamailioWithAndWithoutQop) {
    for (const char* option : {"WITH_QOP", "WITHOUT_QOP"}) {
        // The folder and the port are declared before the process and so are released after it has
        // been destroyed.
        const TempDir folder;
        const PortClaim port;
        const SocketAddress server(asio::ip::address_v4::loopback(), port.port());
        // Until it listens, our retransmissions do the waiting.
        const Process kamailio({"/usr/sbin/kamailio", "-f", TESTS_DIR "/../../tests/support/kamailio.cfg", "-DD", "-E",
                                "-Y", folder.path(), "-m", "16", "-l", "udp:" + to_string(server), "-A", option},
                               folder / "log");
        SipAccountConfig account{"alice", "secret", "rig.test", {}, "localhost", server.port()};
        const auto endpoint = must(co_await SipEndpoint::create(account, "tests"));
        Registrar registrar(endpoint, 7200, std::nullopt);
        // The 90 s given here take the place of the configured 7200. If it fails, the server's own
        // log is shown.
        EXPECT_EQ(error_of(co_await registrar.register_for(90)), "(no error)") << must(read_file(folder / "log"));
        EXPECT_EQ(registrar.status().negotiated_expires, 90);
        co_await registrar.unregister();
        EXPECT_EQ(registrar.status().negotiated_expires, 0);
        co_await endpoint->shut_down();

        // The same account with another password, on a new endpoint, must end like the scripted
        // double 401.
        account.password = "wrong";
        const auto intruder = must(co_await SipEndpoint::create(account, "tests"));
        Registrar refused(intruder, 60, std::nullopt);
        EXPECT_EQ(error_of(co_await refused.register_configured()), "registration rejected: authentication failed");
        co_await intruder->shut_down();
    }
}

} // namespace
} // namespace tarnvel::sip
