/*
 * Checks the timing and matching rules of SIP client and server transactions, and what the
 * transport does with bad input. Each test sets a scripted Peer against a started endpoint: the
 * peer sends or answers requests, and the test compares what reaches it, and when, with the
 * expected schedule. Times are compared for equality and waits run up to an hour, which relies on
 * simulated time. A message taken by an expect call no longer shows among the arrivals, so the
 * order of those calls matters. Each peer is stopped before its test or loop round ends.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "sip/testing/peer.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using namespace ::testing;
using testing::Peer;

// Milliseconds. The gaps double from 500 to 4000 and then stay there: 3500 + 4000 = 7500, 7500 +
// 4000 = 11500. The next copy would be due at 35500, after the transaction has ended at 32000.
const std::vector<int64_t> doubling_up_to_t2{0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500};

// The CSeq header has to name the same method as the request line, so both change together.
Request with_method(Request request, const std::string& method) {
    request.method = method;
    request.headers.replace("CSeq", "1 " + method);
    return request;
}

SIMULATED_TEST(ClientTransaction, RetransmitsOnScheduleAndTimesOutAfter32Seconds) {
    struct Case {
        std::string method;
        bool trying;
        std::vector<int64_t> sent_at;
    };
    // An INVITE doubles its gaps without a cap: 7500 + 8000 = 15500, 15500 + 16000 = 31500. Other
    // methods stop at 4000. After a 100 the copy already due at 500 still goes, and from then on
    // the gap is 4000 at once: 4500, 8500 and so on to 28500, as 32500 would be too late.
    const std::vector<Case> cases{
        {"INVITE", false, {0, 500, 1500, 3500, 7500, 15500, 31500}},
        {"OPTIONS", false, doubling_up_to_t2},
        {"OPTIONS", true, {0, 500, 4500, 8500, 12500, 16500, 20500, 24500, 28500}},
    };
    for (const auto& [method, trying, sent_at] : cases) {
        Peer peer(co_await asio::this_coro::executor);
        const auto endpoint = co_await peer.start();
        const Instant start = now();
        const Request request = with_method(peer.invite(), method);
        auto transaction = must(endpoint->ua().request(request, peer.address()));
        if (trying) {
            peer.reply(request, 100);
        }
        EXPECT_FALSE(co_await transaction.final_response());
        EXPECT_EQ(now() - start, 32s);
        // This covers the copies that came during the 32 s, and the further minute shows that none
        // follows the time-out.
        EXPECT_EQ(co_await peer.arrivals_within(1min), sent_at) << method;
        co_await peer.stop();
    }
}

SIMULATED_TEST(ClientTransaction, AcknowledgesEveryCopyOfAFinalResponseFor32Seconds) {
    for (const StatusCode status : {status::ok, status::busy_here}) {
        Peer peer(co_await asio::this_coro::executor);
        const auto endpoint = co_await peer.start();
        auto transaction = must(endpoint->ua().request(peer.invite(), peer.address()));
        const Request invite = co_await peer.expect_request("INVITE");
        EXPECT_EQ(invite.headers.get("User-Agent"), "tests");
        peer.reply(invite, status);
        const Response response = must(co_await transaction.final_response());
        // The transaction acknowledges a failure by itself. The ACK of a success is built here
        // from the dialog and handed over, with 1 as the sequence number of the INVITE.
        if (response.is_success()) {
            transaction.acknowledge(build_ack(must(dialog_from_uac_response(invite, response, invite.uri)), 1));
        }
        const Request ack = co_await peer.expect_request("ACK");
        // The To header must be that of the response, which carries the tag the far end added.
        EXPECT_EQ(ack.headers.get("To"), response.headers.get("To"));

        // One ACK for one response: nothing more comes until the response is repeated. At 31 s a
        // repeat still draws the same ACK; 2 s later, at 33 s, the transaction is gone and a
        // repeat draws none.
        EXPECT_THAT(co_await peer.arrivals_within(31s), IsEmpty());
        peer.reply(invite, status);
        EXPECT_EQ(co_await peer.expect_request("ACK"), ack);
        co_await wait_any(Duration(2s));
        peer.reply(invite, status);
        EXPECT_THAT(co_await peer.arrivals_within(1s), IsEmpty());
        co_await peer.stop();
    }
}

// The ACK of a 2xx is a request of its own, which the INVITE's transaction only repeats: its loss fails nothing.
SIMULATED_TEST(ClientTransaction, TellsAFailedAckOfA2xxFromAFailedSendOfItsOwn) {
    const LogCapture log;
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    const Request invite = peer.invite();
    auto transaction = must(endpoint->ua().request(invite, peer.address()));
    peer.reply(co_await peer.expect_request("INVITE"), status::ok);
    const Response ok = must(co_await transaction.final_response());
    Request ack = build_ack(must(dialog_from_uac_response(invite, ok, invite.uri)), 1);
    // More than the 65,507 bytes that a UDP datagram over IPv4 can carry, so the send is bound to
    // fail.
    ack.body.assign(70'000, 'x');
    transaction.acknowledge(ack);
    EXPECT_EQ(log.count("out-of-dialog send failed"), 1);
    EXPECT_EQ(log.count("transport send failed"), 0);
    // The INVITE itself went out, and a failed ACK must not change that.
    EXPECT_FALSE(transaction.unsent());
    co_await peer.stop();
}

// RFC 3261 section 8.1.3.1: a request that the transport can never carry fails at once, as though answered 503, and
// is not tried again.
SIMULATED_TEST(ClientTransaction, ThatTheTransportCanNeverCarryFailsAtOnceAsA503) {
    const LogCapture log;
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    Request too_long = peer.invite();
    too_long.body.assign(70'000, 'v');
    const Instant sent = now();
    auto transaction = must(endpoint->ua().request(too_long, peer.address()));
    EXPECT_EQ(must(co_await transaction.final_response()).status, status::service_unavailable);
    // No simulated time has passed, so the failure came without a single retry interval.
    EXPECT_EQ(now(), sent);
    EXPECT_TRUE(transaction.unsent());
    EXPECT_EQ(log.count("transport send failed"), 1);
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    co_await peer.stop();
}

// RFC 3261 section 17.1: an error of the moment, as a route or a firewall that forbids the destination gives, only
// loses the request. It goes again on the schedule of a lost one, and the transaction ends by its timer.
SIMULATED_TEST(ClientTransaction, ThatTheTransportRefusesForTheMomentGoesAgainUntilItsTimer) {
    // Nobody may send there without asking for broadcast: the system refuses each send, as it does without a route.
    const SocketAddress forbidden(asio::ip::address_v4::broadcast(), 5060);
    // The counts are the lengths of the schedules above: 7 sends for an INVITE, 11 for any other
    // method.
    for (const auto& [method, tries] : {std::pair{"INVITE", 7}, {"BYE", 11}}) {
        const LogCapture log;
        Peer peer(co_await asio::this_coro::executor);
        const auto endpoint = co_await peer.start();
        const Instant sent = now();
        auto transaction = must(endpoint->ua().request(with_method(peer.invite(), method), forbidden));
        EXPECT_FALSE(co_await transaction.final_response()) << method;
        EXPECT_EQ(now() - sent, 32s) << method;
        // Unlike a request that is too long, one refused for the moment does not count as unsent,
        // though no copy got out.
        EXPECT_FALSE(transaction.unsent()) << method;
        const std::string text = log.text();
        const std::string_view attempt = ">>> SEND to 255.255.255.255:5060";
        size_t attempts = 0;
        for (size_t at = text.find(attempt); at != std::string::npos; at = text.find(attempt, at + 1)) {
            ++attempts;
        }
        EXPECT_EQ(attempts, tries) << method;
        // Once a minute: the far end may choose where our answers go.
        EXPECT_EQ(log.count("transport send failed"), 1) << method;
        co_await peer.stop();
    }
}

SIMULATED_TEST(ClientTransaction, CancelWaitsForAProvisionalResponseAndThenLimitsTheWait) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    auto transaction = must(endpoint->ua().request(peer.invite(), peer.address()));
    const Request invite = co_await peer.expect_request("INVITE");
    transaction.cancel();
    // Both arrivals are repeats of the INVITE. A CANCEL sent before any provisional response would
    // show up as a third.
    EXPECT_THAT(co_await peer.arrivals_within(2s), ElementsAre(500, 1500));

    const Instant ringing = now();
    peer.reply(invite, 180);
    EXPECT_FALSE(co_await transaction.final_response());
    // The 180 releases the CANCEL. The peer never sends a final response, so the transaction gives
    // up 32 s after that, where an INVITE not cancelled would go on ringing.
    EXPECT_EQ(now() - ringing, 32s);
    const Request cancel = co_await peer.expect_request("CANCEL");
    // The CANCEL must carry the branch of its INVITE: its key, turned into that of an INVITE, has
    // to equal the INVITE's own.
    EXPECT_EQ(must(TransactionKey::from_request(cancel)).for_invite(), TransactionKey::from_request(invite));
    co_await peer.stop();
}

// RFC 3261 section 17.1.3: a SIP ALG may rewrite the sent-by of our Via on its way back.
SIMULATED_TEST(ClientTransaction, MatchesAResponseByItsBranchAndCSeqMethodOnly) {
    struct Case {
        std::string_view via;
        std::string_view cseq;
        bool matches;
    };
    // Argument 0 is the branch we sent and argument 1 our sent-by. The first row uses the branch
    // alone and puts a foreign address in place of ours; the others spoil the branch or the CSeq
    // method.
    const std::vector<Case> cases{
        {"SIP/2.0/UDP 127.0.0.2:5070;branch={};received=127.0.0.3;rport=5999", "1 INVITE", true},
        {"SIP/2.0/UDP {1};branch={0}x", "1 INVITE", false},
        {"SIP/2.0/UDP {1};branch={0}", "1 CANCEL", false},
    };
    for (const auto& [via, cseq, matches] : cases) {
        Peer peer(co_await asio::this_coro::executor);
        const auto endpoint = co_await peer.start();
        auto transaction = must(endpoint->ua().request(peer.invite(), peer.address()));
        const Request invite = co_await peer.expect_request("INVITE");
        const auto ours = must(invite.headers.read<Via>("Via"));
        Response busy = must(build_response(invite, status::busy_here, "bob"));
        // The format comes from the table, so it cannot be checked at compile time and needs
        // fmt::runtime.
        busy.headers.replace("Via", fmt::format(fmt::runtime(via), *find_parameter(ours.parameters, "branch"),
                                                ours.sent_by.to_string()));
        busy.headers.replace("CSeq", std::string(cseq));
        peer.send(busy);
        // A response that does not match is ignored, and the wait runs into its deadline of 1 s
        // with no result.
        EXPECT_EQ(co_await transaction.final_response({}, now() + 1s), matches ? std::optional(busy) : std::nullopt)
            << via << " " << cseq;
        co_await peer.stop();
    }
}

SIMULATED_TEST(ClientTransaction, ARingingInviteWaitsUntilTheEngineStops) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    auto transaction = must(endpoint->ua().request(peer.invite(), peer.address()));
    peer.reply(co_await peer.expect_request("INVITE"), 180);
    const Instant deadline = now() + 1h;
    // The 180 has ended both the repeats and the 32 s limit. The deadline ends only this wait, not
    // the transaction, which is waited on again below.
    EXPECT_FALSE(co_await transaction.final_response({}, deadline));
    EXPECT_EQ(now(), deadline);
    EXPECT_THAT(co_await peer.arrivals_within(0s), IsEmpty());

    co_await peer.stop();
    // With the engine stopped, a wait without a deadline returns empty rather than hanging, and a
    // new request is refused.
    EXPECT_FALSE(co_await transaction.final_response());
    EXPECT_FALSE(endpoint->ua().request(peer.invite(), peer.address()));
}

SIMULATED_TEST(ServerTransaction, RepeatsAFailureUntilItsAck) {
    for (const bool acknowledged : {false, true}) {
        Peer peer(co_await asio::this_coro::executor);
        const auto endpoint = co_await peer.start();
        const Request invite = peer.invite();
        peer.send(invite);
        co_await peer.expect_response(100);
        const IncomingCall call = must(co_await endpoint->next_incoming_call());
        call.respond(180);
        const Response ringing = co_await peer.expect_response(180);
        peer.send(invite);
        // A repeated INVITE draws the latest provisional response again, the 180 and not the 100.
        EXPECT_EQ(co_await peer.expect_response(180), ringing);

        call.respond(486);
        if (acknowledged) {
            // The 486 is left unread, so that it still counts among the arrivals below; the ACK is
            // built from the 180 instead.
            peer.send(must(build_failure_ack(invite, ringing)));
        }
        // With an ACK only the first copy at 0 is seen. Without one the 486 follows the capped
        // schedule, though it answers an INVITE.
        EXPECT_EQ(co_await peer.arrivals_within(1min), acknowledged ? std::vector<int64_t>{0} : doubling_up_to_t2);
        co_await peer.stop();
    }
}

SIMULATED_TEST(ServerTransaction, AnswersARepeatedRequestAlikeFor32Seconds) {
    Peer peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const Request options = with_method(peer.invite(), "OPTIONS");
    peer.send(options);
    const Response first = co_await peer.expect_response(200);
    // The pauses add up to 33 s. The repeat at 31 s does not renew the 32 s, or the second one
    // would be answered alike too.
    for (const auto& [pause, alike] : {std::pair<Duration, bool>(31s, true), {2s, false}}) {
        co_await wait_any(pause);
        peer.send(options);
        EXPECT_EQ(co_await peer.expect_response(200) == first, alike);
    }
    co_await peer.stop();
}

SIMULATED_TEST(ServerTransaction, AFloodPushesOutTheOldestButNotTheAnswerToACall) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    peer.send(peer.invite());
    co_await peer.expect_response(100);
    const auto dialog = must(must(co_await endpoint->next_incoming_call()).accept("v=0\r\n"));
    const Response answer = co_await peer.expect_response(200);

    // Just enough of a request to be answered. The number serves as the branch and so makes each
    // one a transaction of its own.
    const auto options = [](size_t number) {
        return Request{"OPTIONS",
                       must(Uri::parse("sip:h")),
                       {{"Via", fmt::format("SIP/2.0/UDP h;branch={}", number)}, {"To", "<sip:h>"}}};
    };
    std::vector<Response> first;
    // That is 1025 requests, one more than are kept, so number 0 is pushed out and number 1 is now
    // the oldest.
    for (size_t number = 0; number <= 1024; ++number) {
        peer.send(options(number));
        first.push_back(co_await peer.expect_response(200));
    }
    // Number 1 has to be tried first: number 0 is taken as new, and would push number 1 out.
    for (const auto& [number, alike] : {std::pair<size_t, bool>(1, true), {0, false}}) {
        peer.send(options(number));
        EXPECT_EQ(co_await peer.expect_response(200) == first[number], alike);
    }
    // The peer has not acknowledged the call, so its 200 is repeated. Getting the same one shows
    // that the flood did not push it out.
    EXPECT_EQ(co_await peer.expect_response(200), answer);
    co_await peer.stop();
}

SIMULATED_TEST(Transport, OutlivesGarbageAndLogsNoDigestResponse) {
    const LogCapture log;
    Peer peer(co_await asio::this_coro::executor);
    co_await peer.start();
    peer.send_raw("");
    peer.send_raw("\xff\xfe response=");
    peer.send_raw("OPTIONS sip:no-via SIP/2.0\r\n\r\n");
    Request options = with_method(peer.invite(), "OPTIONS");
    // The parameter appears twice, once quoted and once in capitals with blanks and no quotes;
    // neither form may reach the log.
    options.headers.add("Authorization", R"(Digest response="5ecre7", nonce="n", RESPONSE = 5ecre7)");
    peer.send(options);
    // An answer here shows that the endpoint still receives after the malformed datagrams.
    co_await peer.expect_response(200);

    EXPECT_EQ(log.count("dropping unparseable datagram"), 2);
    EXPECT_THAT(log.text(), AllOf(HasSubstr(R"(response="***", nonce="n")"), Not(HasSubstr("5ecre7"))));
    co_await peer.stop();
}

} // namespace
} // namespace tarnvel::sip
