/*
 * Drives CallSignalling from the other end of the line: a scripted FarEnd sends offers, requests
 * and answers, and the checks look at the replies, at where the call's RTP socket sends audio and
 * at how the call ends. Each test starts the peer, has it set up a call and hands that to
 * CallSignalling, then stops the peer last. An operation that needs the peer's answer runs through
 * `meanwhile`, so the same coroutine can play the peer. Time is simulated, which is why waits of
 * up to an hour are practical and durations are compared exactly.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "daemon/call_audio/call_signalling.h"
#include "sip/callee.h"
#include "sip/testing/far_end.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace tarnvel::testing;
using sip::testing::FarEnd;
using sip::testing::peer_sdp;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using enum TransferOutcome::Kind;

namespace method = sip::method;
namespace status = sip::status;

constexpr sip::StatusCode accepted = 202;

// Folds the socket's current destination into one string, so a held call and an offer with no
// usable address both read "nowhere".
std::string audio_goes_to(const CallSignalling& call) {
    const sip::RtpDestination destination = call.rtp_socket()->destination();
    return destination.wants_audio ? destination.to_string() : "nowhere";
}

SIMULATED_TEST(CallSignalling, FollowsTheFarEndsOffersAndKeepsItsOwnHold) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const CallSignalling call(co_await peer.call_in());
    const std::tuple<std::string, int, std::string, std::string> steps[] = {
        {peer_sdp("", "127.0.0.2", 5000), 0, "sendrecv", "127.0.0.2:5000"},
        {peer_sdp("a=sendonly"), 1, "recvonly", "nowhere"},
        {peer_sdp("", "0.0.0.0"), 2, "sendrecv", "nowhere"},
        {peer_sdp(), 2, "sendrecv", "127.0.0.1:4000"},
    };
    for (const auto& [offer, version, direction, destination] : steps) {
        const sip::Response ok = co_await peer.reinvite(offer);
        EXPECT_THAT(ok.body, HasSubstr(fmt::format("o=tarnvel 0 {} IN IP4 127.0.0.1", version)));
        EXPECT_THAT(ok.body, EndsWith("a=" + direction + "\r\n"));
        EXPECT_EQ(ok.headers.get_all("Content-Type").size(), 1);
        EXPECT_TRUE(ok.headers.get("Contact"));
        EXPECT_EQ(audio_goes_to(call), destination);
    }

    // The hold is itself a re-INVITE and finishes only once the peer answers, so it has to run
    // beside `serve_invite`.
    peer.meanwhile(call.set_hold(true));
    co_await peer.serve_invite(status::ok, {}, peer_sdp("a=recvonly"));
    // The peer offers plain two-way audio here, yet the answer stays sendonly: a far end's offer
    // must not lift a hold set on our side.
    EXPECT_THAT((co_await peer.reinvite(peer_sdp())).body, EndsWith("a=sendonly\r\n"));
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, WhatCameBeforeTheCallConnectedIsNoPartOfItsSound) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    std::shared_ptr<sip::SipCall> connected = co_await peer.call_out();
    // Taken before the call is moved away below; the test still needs the socket to find its port
    // and to read from it.
    const std::shared_ptr<sip::RtpSocket> socket = connected->rtp_socket();
    const auto ringback = must(sip::RtpSocket::bind(co_await asio::this_coro::executor));
    const sip::SocketAddress ours(asio::ip::address_v4::loopback(), socket->local_address().port());
    for (const uint8_t early : std::array<uint8_t, 3>{1, 2, 3}) {
        must(ringback->send(std::array{early}, ours));
    }
    // Constructing CallSignalling is the dividing line. Packets 1, 2 and 3 are already queued on
    // the socket and must be dropped, so the first one read afterwards is 4.
    const CallSignalling call(std::move(connected));
    must(ringback->send(std::array<uint8_t, 1>{4}, ours));
    std::array<uint8_t, 16> received{};
    EXPECT_EQ(must(must(co_await socket->receive(received, {}))).size, 1);
    EXPECT_EQ(received[0], 4);
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, AReInviteWithoutAnOfferIsAnsweredInItsAck) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const CallSignalling call(co_await peer.call_out());
    // Makes the last negotiated direction inactive, so the sendrecv expected next shows that our
    // offer states what we want and not what was last agreed.
    co_await peer.reinvite(peer_sdp("a=inactive"));
    peer.send_request(method::invite);
    EXPECT_THAT((co_await peer.expect_response(status::ok)).body, EndsWith("a=sendrecv\r\n"));
    peer.send_ack(peer_sdp("", "127.0.0.3"));
    // An ACK gets no response to wait for, so a short sleep gives the call time to act on it.
    co_await sleep_for(1ms, {});
    EXPECT_EQ(audio_goes_to(call), "127.0.0.3:4000");

    // An answer that asks for SRTP is not followed: our sound would go to it in the clear.
    peer.send_request(method::invite);
    co_await peer.expect_response(status::ok);
    peer.send_ack("v=0\r\nc=IN IP4 127.0.0.4\r\nm=audio 4000 RTP/SAVP 0\r\n");
    co_await sleep_for(1ms, {});
    EXPECT_EQ(audio_goes_to(call), "127.0.0.3:4000");
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, RefusesWhatItCannotFollowAndStaysAsItWas) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const CallSignalling call(co_await peer.call_out());
    const std::tuple<std::string, std::string, sip::StatusCode> cases[] = {
        {method::invite, "c=IN IP4 127.0.0.2\nm=audio 5000 RTP/AVP 8\n", status::not_acceptable_here},
        {method::invite, "c=IN IP4 127.0.0.2\nm=image 5000 udptl t38\n", status::not_acceptable_here},
        {method::refer, "", status::not_implemented},
        {method::info, "", status::ok},
    };
    for (const auto& [name, body, answer] : cases) {
        peer.send_request(name, {}, body);
        co_await peer.expect_response(answer);
    }
    peer.meanwhile(call.set_hold(true));
    // Waiting for our re-INVITE and leaving it unanswered guarantees that the peer's own INVITE
    // crosses it, which is what calls for 491.
    co_await peer.expect_request(method::invite);
    peer.send_request(method::invite, {}, peer_sdp("", "127.0.0.2"));
    co_await peer.expect_response(status::request_pending);

    EXPECT_EQ(audio_goes_to(call), "127.0.0.1:4000");
    EXPECT_FALSE(call.ended().requested());
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, EndsWhenTheFarEndsRefreshesStop) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const CallSignalling call(co_await peer.call_in({{"Supported", "timer"}, {"Session-Expires", "90"}}));
    co_await sleep_for(45s, {});
    EXPECT_EQ((co_await peer.reinvite(peer_sdp(), {{"Supported", "timer"}})).headers.get("Session-Expires"),
              "90;refresher=uac");
    const Instant refreshed = now();
    // Without the refresh at 45s the call would have ended 60s after it began. This sleep reaches
    // 75s, so a BYE still to come shows that the refresh restarted the timer. It is due a third of
    // the 90s interval before expiry: 90 - 30 = 60s after the refresh.
    co_await sleep_for(30s, {});
    co_await peer.serve(method::bye, status::ok);
    EXPECT_EQ(now() - refreshed, 60s);
    co_await wait_any(call.ended());
    EXPECT_EQ(call.end_cause(), CallEndCause::SessionEnded);
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, EndsWhenItsAnswerIsNeverAcknowledged) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    // The INVITE is accepted directly and the peer never sends an ACK. SIP gives up on one after
    // 64 * 500ms = 32s, so the 33s limit below leaves a second to spare.
    const CallSignalling call(must(sip::accept_invite(co_await peer.place(peer.invite()), executor)));
    co_await wait_any(call.ended(), Duration(33s));
    EXPECT_EQ(call.end_cause(), CallEndCause::SessionEnded);
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, AnswersWhatWasWaitingBeforeAByeAndSendsNoByeOfItsOwn) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto connected = co_await peer.call_in();
    peer.send_request(method::notify);
    peer.send_request(method::bye);
    // This 200 belongs to the BYE, which is answered before CallSignalling exists. The earlier
    // NOTIFY is still waiting and gets its answer only after construction, as its CSeq shows.
    co_await peer.expect_response(status::ok);

    const CallSignalling call(connected);
    EXPECT_EQ((co_await peer.expect_response(status::ok)).headers.get("CSeq"), "2 NOTIFY");
    EXPECT_EQ(call.end_cause(), CallEndCause::FarEnd);
    // Succeeds without the peer serving a BYE, since the far end has already ended the call.
    EXPECT_TRUE(co_await call.hang_up());
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(CallSignalling, AHangUpOutlivesTheCallsOwner) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    // Held in an optional so that it can be destroyed while the hang-up is still running. The 90s
    // session interval means a leftover refresh timer would betray itself within the hour of
    // silence checked below.
    std::optional<CallSignalling> call(std::in_place, co_await peer.call_out({{"Session-Expires", "90"}}));
    const auto hung_up = peer.meanwhile(call->hang_up());
    call.reset();
    co_await peer.serve(method::bye, status::ok);
    EXPECT_TRUE(must(co_await hung_up.take()));
    EXPECT_THAT(co_await peer.arrivals_within(1h), ::testing::IsEmpty());
    co_await peer.stop();
}

// Answers the REFER while the transfer waits for it. Only the outer result is unwrapped, so
// callers can still examine a rejection.
Task<Result<PendingTransfer>> refer(FarEnd& peer, const CallSignalling& call, sip::StatusCode answer) {
    const auto referred = peer.meanwhile(call.transfer_call(must(sip::Uri::parse("sip:carol@example.test"))));
    EXPECT_EQ((co_await peer.serve(method::refer, answer)).headers.get("Refer-To"), "<sip:carol@example.test>");
    co_return must(co_await referred.take());
}

// Reports transfer progress as a status line in a NOTIFY body, and waits for the 200 so that the
// report has arrived before the test goes on.
Task<> notify(FarEnd& peer, sip::StatusCode progress) {
    peer.send_request(method::notify, {}, fmt::format("SIP/2.0 {} Whatever\r\n", progress));
    co_await peer.expect_response(status::ok);
}

SIMULATED_TEST(Transfer, ThatFailsLeavesTheCallUpAndALateReportCountsForNothing) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const CallSignalling call(co_await peer.call_in());
    EXPECT_EQ(error_of(co_await refer(peer, call, status::decline)), "REFER rejected: 603 Decline");
    co_await notify(peer, status::ok);

    // A 100 leaves the transfer pending; the 486 after it is final and settles the outcome.
    const PendingTransfer busy = must(co_await refer(peer, call, accepted));
    co_await notify(peer, status::trying);
    co_await notify(peer, status::busy_here);
    EXPECT_EQ((co_await busy.outcome()).error, "transfer failed: 486 BusyHere");

    // With no report at all, the transfer fails after exactly 60s. The success reported afterwards
    // must neither revive it nor end the call.
    const PendingTransfer silent = must(co_await refer(peer, call, accepted));
    const Instant start = now();
    EXPECT_EQ((co_await silent.outcome()).kind, Failed);
    EXPECT_EQ(now() - start, 60s);
    co_await notify(peer, status::ok);
    EXPECT_FALSE(call.ended().requested());

    // A BYE with no final report before it abandons the transfer instead of completing it.
    const PendingTransfer left = must(co_await refer(peer, call, accepted));
    peer.send_request(method::bye);
    EXPECT_EQ((co_await left.outcome()).kind, Abandoned);
    EXPECT_EQ(call.end_cause(), CallEndCause::FarEnd);
    EXPECT_FALSE(call.transfer_completed());
    co_await call.stop();
    co_await peer.stop();
}

SIMULATED_TEST(Transfer, CompletesEvenIfItsReportsAndTheByeOvertakeItsAcceptance) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto second = co_await peer.call_out();
    const CallSignalling consultation(second);
    const CallSignalling call(co_await peer.call_in());
    const auto referred = peer.meanwhile(call.transfer_call_to(consultation));
    const sip::Request request = co_await peer.expect_request(method::refer);
    // The Refer-To carries the consultation call's identity in escaped form, %3B for a semicolon
    // and %3D for an equals sign. Tags are given from the recipient's side: to-tag is the far
    // end's, from-tag is ours.
    EXPECT_THAT(std::string(must(request.headers.get("Refer-To"))),
                EndsWith(fmt::format("%3Bto-tag%3Dbob%3Bfrom-tag%3D{}>", second->dialog_id().local_tag)));

    // The reports and the BYE go out before the REFER is answered, so the success must be
    // remembered until the 202 arrives; otherwise the BYE would make this an abandoned transfer.
    for (const auto* progress : {"SIP/2.0 100 Trying", "SIP/2.0 180 Ringing", "SIP/2.0 200 OK"}) {
        peer.send_request(method::notify, {}, progress);
    }
    peer.send_request(method::bye);
    peer.reply(request, accepted);
    co_await wait_any(call.ended());
    EXPECT_TRUE(call.transfer_completed());
    EXPECT_EQ((co_await must(must(co_await referred.take())).outcome()).kind, Completed);
    co_await consultation.stop();
    co_await call.stop();
    co_await peer.stop();
}

} // namespace
} // namespace tarnvel::daemon
