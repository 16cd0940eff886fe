/*
 * Runs the SIP call code, both calling and being called, against a far end that each test scripts
 * message by message. A test starts its peer, sets an operation going in the background, meets and
 * answers the messages in the order they are due, and only then takes the operation's result.
 * Awaiting the result first would stall wherever the operation itself waits for the peer's reply.
 * Time is simulated, so an hour of ringing or a quiet minute costs nothing, and exact intervals
 * can be compared. A re-INVITE reaches the test through the call's subscription and waits there
 * for answer_reinvite, while an UPDATE is answered with no help from the test.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "sip/callee.h"
#include "sip/request_check.h"
#include "sip/testing/far_end.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using ::testing::AllOf;
using ::testing::EndsWith;
using testing::FarEnd;
using ::testing::HasSubstr;
using ::testing::Optional;
using testing::peer_sdp;

// Used for the first challenge and for its repeat alike. The same challenge coming back after
// credentials were sent means that they were refused, and this is how the tests bring about a
// failed authentication.
const Headers challenge{{"Proxy-Authenticate", R"(Digest realm="example.test", nonce="1")"}};

SIMULATED_TEST(Dial, AnswersOneChallengeAndAcknowledgesTheSecondInvite) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto dialled = peer.be_dialled();
    // The challenged INVITE had CSeq 1, so its successor, which carries the credentials, has 2.
    // Both header checks look at the first INVITE, since the far end must learn the wanted
    // interval and the allowed methods before any challenge.
    const Request first = co_await peer.serve_invite(status::proxy_authentication_required, challenge);
    EXPECT_EQ(first.headers.get("Session-Expires"), "1800");
    EXPECT_EQ(first.headers.get("Allow"), allowed_methods);
    const Request second = co_await peer.expect_request(method::invite);
    EXPECT_TRUE(second.headers.get("Proxy-Authorization"));
    // The second time it is as if the first ACK had been lost.
    for (int copy = 0; copy < 2; ++copy) {
        // Each copy of the 200 must draw an ACK of its own. An ACK takes the number of the INVITE
        // it acknowledges, here 2, and never a fresh one, so the second ACK repeats the number of
        // the first.
        peer.reply(second, status::ok, {{"Session-Expires", "60;refresher=uas"}}, peer_sdp());
        EXPECT_EQ((co_await peer.expect_request(method::ack)).headers.get("CSeq"), "2 ACK");
    }
    const auto call = must(must(co_await dialled.take()));
    // The answer names 60 seconds, yet the call keeps 90, so a shorter interval is raised to that
    // floor. The second member tells whether refreshing falls to us: with refresher=uas it is the
    // side that was called, hence false. In the 422 test refresher=uac gives true.
    EXPECT_EQ(call->session_timer(), (SessionTimer{90, false}));
    EXPECT_EQ(call->remote_sdp().offered_payload_type, 0);
    // The port promised in the INVITE that was accepted has to be that of the socket the finished
    // call holds, otherwise the far end would send its audio where nobody listens.
    EXPECT_EQ(must(parse_sdp(second.body)).audio_port, call->rtp_socket()->local_address().port());

    const auto refused = peer.be_dialled();
    co_await peer.serve_invite(status::proxy_authentication_required, challenge);
    // The second 407 answers an INVITE that already had credentials. Dialling must stop here
    // rather than go round again, which would loop for as long as the peer went on refusing.
    co_await peer.serve_invite(status::proxy_authentication_required, challenge);
    const DialError error = must(co_await refused.take()).error();
    EXPECT_EQ(error.message(), "call rejected: authentication failed");
    // A failed authentication leaves the status empty, while a final 422 is reported with its
    // status. Code that chooses by status therefore cannot recognise this failure by a 407.
    EXPECT_EQ(error.status, std::nullopt);
    co_await peer.stop();
}

SIMULATED_TEST(Dial, HangsUpOnAnAnswerThatCannotBeRead) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto dialled = peer.be_dialled();
    // The body has a version line and nothing else, so parsing fails for want of an address. The
    // 200 has nevertheless set up a dialog at the far end, and only the BYE expected next ends it
    // there.
    co_await peer.serve_invite(status::ok, {}, "v=0\r\n");
    co_await peer.serve(method::bye, status::ok);
    EXPECT_EQ(error_of(must(co_await dialled.take())), "No connection address (c=) in SDP");
    co_await peer.stop();
}

// RFC 4028 section 7.4. Whatever else comes first, one 422 is followed and a second is not.
SIMULATED_TEST(Dial, RetriesA422OnceWithTheIntervalItAsksForAndTheCredentialsItHad) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto dialled = peer.be_dialled();
    co_await peer.serve_invite(status::proxy_authentication_required, challenge);
    const Request authorized = co_await peer.serve_invite(status::session_interval_too_small, {{"Min-SE", "3600"}});
    const Request raised = co_await peer.expect_request(method::invite);
    // The third INVITE must be the second one over again but for its interval and number. Without
    // the credentials it would be challenged anew, and with another Call-ID or From it would count
    // as a different call.
    for (const char* name : {"Proxy-Authorization", "Call-ID", "From", "To", "Supported"}) {
        EXPECT_EQ(raised.headers.get(name), authorized.headers.get(name)) << name;
    }
    // Three INVITEs have gone out by now: 1 was challenged, 2 was found too short in its interval,
    // and 3 follows the Min-SE. The 3600 shows up twice, as the interval asked for and as the
    // least we would take, which replaces the 1800 of a first attempt.
    EXPECT_EQ(raised.headers.get("CSeq"), "3 INVITE");
    EXPECT_EQ(raised.headers.get("Session-Expires"), "3600");
    EXPECT_EQ(raised.headers.get("Min-SE"), "3600");
    peer.reply(raised, status::ok, {{"Session-Expires", "3600;refresher=uac"}}, peer_sdp());
    EXPECT_EQ((co_await peer.expect_request(method::ack)).headers.get("CSeq"), "3 ACK");
    EXPECT_EQ(must(must(co_await dialled.take()))->session_timer(), (SessionTimer{3600, true}));

    const auto refused = peer.be_dialled();
    co_await peer.serve_invite(status::session_interval_too_small, {{"Min-SE", "3600"}});
    // Here the order is turned round, with the 422 before the challenge. The request returned is
    // the one that followed the first 422, so it already carries the raised Min-SE.
    EXPECT_EQ((co_await peer.serve_invite(status::proxy_authentication_required, challenge)).headers.get("Min-SE"),
              "3600");
    // The second 422 asks for 7200, which could be followed just as well, but the one retry is
    // spent. It becomes the final answer, and unlike a failed authentication it hands its status
    // on.
    co_await peer.serve_invite(status::session_interval_too_small, {{"Min-SE", "7200"}});
    const DialError error = must(co_await refused.take()).error();
    EXPECT_EQ(error.message(), "call rejected: 422 SessionIntervalTooSmall");
    EXPECT_EQ(error.status, status::session_interval_too_small);

    // Without a Min-SE the 422 tells nothing to follow.
    const auto unexplained = peer.be_dialled();
    co_await peer.serve_invite(status::session_interval_too_small);
    EXPECT_EQ(error_of(must(co_await unexplained.take())), "call rejected: 422 SessionIntervalTooSmall");
    // Shows that nothing was sent after the failure. An INVITE retried without a new interval to
    // offer would turn up in this minute.
    EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());
    co_await peer.stop();
}

// RFC 3261 section 13.2.2.4 asks for an ACK to every 2xx. Where no call can follow, ours hangs up at once, and never
// sends plain RTP to a peer that asked for SRTP (RFC 3264 section 6).
SIMULATED_TEST(Dial, AcknowledgesAndHangsUpAnAnswerThatGivesNoCallToCarryOn) {
    // One answer that has to be turned down. An empty to_tag leaves the tag out of the To header,
    // and contact set to false leaves out the Contact. Each case spoils a single thing, so that
    // the error expected can only come from that.
    struct Case {
        std::optional<std::string> to_tag;
        std::string sdp;
        std::string error;
        bool contact = true;
    };
    // Address, port and payload type would all do for a plain call. The profile alone makes this
    // answer unacceptable, which keeps the case apart from one without a shared codec.
    const std::string srtp = "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/SAVP 0\r\n"
                             "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
    const std::vector<Case> cases{
        {std::nullopt, peer_sdp(), "answered 200 OK without a To tag"},
        {"bob", srtp, "the answer asks for RTP/SAVP, and we speak plain RTP/AVP only"},
        {"bob", peer_sdp(), "answered 200 OK without a Contact", false},
    };
    for (const auto& [to_tag, sdp, error, contact] : cases) {
        FarEnd peer(co_await asio::this_coro::executor);
        co_await peer.start();
        const auto dialled = peer.be_dialled();
        const Request invite = co_await peer.expect_request(method::invite);
        const auto peer_contact =
            contact ? std::optional(must(Uri::parse("sip:bob@" + to_string(peer.address())))) : std::nullopt;
        // The response is built by hand because the tag and the Contact must be left out at will.
        // It is also kept, so that exactly the same answer can be sent a second time.
        const Response ok = must(build_response(invite, status::ok, to_tag, peer_contact, Body{sdp, sdp_content_type}));
        peer.send(ok);
        const Request ack = co_await peer.expect_request(method::ack);
        const Request bye = co_await peer.expect_request(method::bye);
        // To is copied from the answer just as it came, even when it has no tag. The far end could
        // not match an ACK or a BYE with another To to what it sent.
        for (const Request& request : {ack, bye}) {
            EXPECT_EQ(request.headers.get("To"), ok.headers.get("To")) << error;
        }
        // A repeat of the 200 arrives while the BYE still waits for its response. It must draw the
        // identical ACK again but no further BYE, and the quiet minute at the end would reveal
        // one.
        peer.send(ok);
        EXPECT_EQ(co_await peer.expect_request(method::ack), ack);
        peer.reply(bye, status::ok);
        EXPECT_EQ(error_of(must(co_await dialled.take())), error);
        EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());
        co_await peer.stop();
    }
}

// RFC 3261 section 13.2.2.4: a forking proxy passes on the 2xx of every phone that answers; the first makes the call.
SIMULATED_TEST(Dial, AcknowledgesAndEndsTheAnswerOfAnotherFork) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto dialled = peer.be_dialled();
    // This first 200 makes the call, under the tag bob that is checked below. Anything later with
    // another tag answers the same INVITE but belongs to a dialog of its own.
    const Request invite = co_await peer.serve_invite(status::ok);
    const auto call = must(must(co_await dialled.take()));
    EXPECT_EQ(call->dialog_id().remote_tag, "bob");

    // The second phone differs in tag, Contact and route. If any of them were taken from the first
    // call, one of the checks on the ACK and BYE would show it.
    Response other = must(build_response(invite, status::ok, "carol", must(Uri::parse("sip:carol@192.0.2.7:5070")),
                                         Body{peer_sdp(), sdp_content_type}));
    other.headers.add("Record-Route", "<sip:proxy.example.test;lr>");
    peer.send(other);
    const Request ack = co_await peer.expect_request(method::ack);
    const Request bye = co_await peer.expect_request(method::bye);
    // The requests go by the second answer alone: its Contact becomes the request URI, its
    // Record-Route becomes the Route, and its tag goes into To. Only the Call-ID is shared, since
    // both answers come from one INVITE.
    for (const Request& request : {ack, bye}) {
        EXPECT_EQ(request.uri.to_string(), "sip:carol@192.0.2.7:5070");
        EXPECT_EQ(request.headers.get("Route"), "<sip:proxy.example.test;lr>");
        EXPECT_THAT(request.headers.get("To"), Optional(EndsWith(";tag=carol")));
        EXPECT_EQ(request.headers.get("Call-ID"), invite.headers.get("Call-ID"));
    }
    EXPECT_EQ(ack.headers.get("CSeq"), "1 ACK");
    // The forked dialog counts on from the INVITE that made it. That was number 1, which the ACK
    // repeats, so the BYE is the next request and gets 2.
    EXPECT_EQ(bye.headers.get("CSeq"), "2 BYE");
    EXPECT_EQ(bye.headers.get("User-Agent"), "tests");

    // A repeat of that 2xx is acknowledged again, and ended no more.
    peer.send(other);
    EXPECT_EQ(co_await peer.expect_request(method::ack), ack);
    peer.reply(bye, status::ok);
    EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());

    // Ending the other fork must leave the first call alone. It can still be hung up, and its BYE
    // goes to bob and not to carol.
    const auto hung_up = peer.meanwhile(call->hang_up());
    EXPECT_THAT((co_await peer.serve(method::bye, status::ok)).headers.get("To"), Optional(EndsWith(";tag=bob")));
    EXPECT_TRUE(must(co_await hung_up.take()));
    co_await peer.stop();
}

// RFC 3261 section 13.2.1: the first description that comes is the answer, also in a provisional response; a 2xx
// with one of its own is answered by that.
SIMULATED_TEST(Dial, TakesTheAnswerOfAProvisionalResponseWhenThe2xxHasNone) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    for (const auto& [in_2xx, destination] :
         {std::pair{std::string(), "127.0.0.2:5000"}, {peer_sdp("", "127.0.0.3", 6000), "127.0.0.3:6000"}}) {
        const auto dialled = peer.be_dialled();
        const Request invite = co_await peer.expect_request(method::invite);
        peer.reply(invite, 183, {}, peer_sdp("", "127.0.0.2", 5000));
        peer.reply(invite, status::ok, {}, in_2xx);
        co_await peer.expect_request(method::ack);
        const auto call = must(must(co_await dialled.take()));
        EXPECT_EQ(call->rtp_socket()->destination().to_string(), destination);
        EXPECT_EQ(call->remote_sdp().codec, NegotiatedCodec::pcmu());
    }
    co_await peer.stop();
}

// Call control fails such a call, and must find it without a codec however soon the far end hangs up.
SIMULATED_TEST(Dial, AnAnswerWithoutACodecInCommonGivesACallWithoutOne) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto dialled = peer.be_dialled();
    co_await peer.serve_invite(status::ok, {},
                               "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n");
    // Dialling succeeds, and the missing codec shows only in the call's state. A caller of the
    // dialling code must therefore look at the codec itself before it starts any audio. The first
    // payload type, here 3, is kept although it cannot be used.
    const auto call = must(must(co_await dialled.take()));
    EXPECT_EQ(call->remote_sdp().codec, std::nullopt);
    EXPECT_EQ(call->remote_sdp().first_payload_type, 3);
    co_await peer.stop();
}

// Its answer to a later offer would list formats that the offer never had.
SIMULATED_TEST(Reinvite, ACallWithoutACodecRefusesEveryLaterOffer) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call =
        co_await peer.call_out({}, "v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n");
    // Subscribed before the peer sends anything, since a re-INVITE is handed over here and gets
    // its final response only through answer_reinvite. The UPDATE of the second round does not
    // pass this way.
    const auto requests = call->subscribe_dialog_requests();
    for (const std::string_view method : {method::invite, method::update}) {
        peer.send_request(std::string(method), {{"Content-Type", "application/sdp"}}, peer_sdp("", "127.0.0.2", 5000));
        if (method == method::invite) {
            auto reinvite = must(co_await requests.next());
            EXPECT_EQ(error_of(call->answer_reinvite(reinvite)), "the call has no codec to answer with");
        }
        EXPECT_EQ((co_await peer.expect_response(status::not_acceptable_here)).body, "") << method;
        EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.1:4000") << method;
    }
    co_await peer.stop();
}

// The two waits differ in kind: before the cancel there is no limit, as an hour of ringing shows,
// and after it there is a fixed one. The peer accepts the CANCEL but never ends the INVITE itself,
// so without that limit dialling would hang for good.
SIMULATED_TEST(Dial, RingsWithoutLimitButGivesUp32SecondsAfterItsCancel) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const StopSource cancel;
    const auto dialled = peer.be_dialled(cancel.token());
    co_await peer.serve(method::invite, status::ringing);
    co_await sleep_for(1h, {});
    cancel.request();
    const Instant cancelled = now();
    co_await peer.serve(method::cancel, status::ok);
    EXPECT_EQ(error_of(must(co_await dialled.take())), "call timed out with no final response");
    // The clock starts with the cancel and not with the INVITE or the last ringing. The 32 seconds
    // are 64 times the 500 ms base interval of SIP's timers.
    EXPECT_EQ(now() - cancelled, 32s);
    co_await peer.stop();
}

SIMULATED_TEST(Dial, AnAnswerThatCrossesTheCancelGivesACallThatIsHungUpOnce) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const StopSource cancel;
    // The stop is requested before dialling begins, yet the INVITE goes out and the CANCEL follows
    // once the 100 has come. SIP forbids a CANCEL before any provisional response, so the request
    // has to be remembered until then.
    cancel.request();
    const auto dialled = peer.be_dialled(cancel.token());
    const Request invite = co_await peer.serve(method::invite, status::trying);
    co_await peer.serve(method::cancel, status::ok);
    peer.reply(invite, status::ok, {}, peer_sdp());
    co_await peer.expect_request(method::ack);
    // The peer had answered before the CANCEL took effect, so dialling yields a live call and no
    // error. Whoever cancelled now holds a call and has to hang it up, or the far end would stay
    // connected.
    const auto call = must(must(co_await dialled.take()));

    const auto hung_up = peer.meanwhile(call->hang_up());
    co_await peer.serve(method::bye, status::call_does_not_exist);
    // A BYE refused with 481 is reported as an error the first time, but the call is over all the
    // same. A second hang_up succeeds and sends nothing, as the quiet minute confirms, so
    // repeating it does no harm.
    EXPECT_EQ(error_of(must(co_await hung_up.take())), "BYE was not acknowledged");
    EXPECT_TRUE(co_await call->hang_up());
    EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());
    co_await peer.stop();
}

SIMULATED_TEST(Accept, PrefersOpusAndRefusesToAcceptWithASuccess) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    Request invite = peer.invite();
    // PCMU comes first in the offer and Opus second, so choosing 96 shows our own preference at
    // work. Telephone events are offered at two clock rates, and the answer takes 110 because its
    // 48000 matches Opus, where 101 runs at 8000. The lines end in a bare line feed, which must be
    // accepted too.
    invite.body = "c=IN IP4 127.0.0.1\nm=audio 4000 RTP/AVP 0 96 101 110\na=rtpmap:96 opus/48000/2\n"
                  "a=rtpmap:101 telephone-event/8000\na=rtpmap:110 telephone-event/48000\n";
    invite.headers.add("Session-Expires", "1800");
    const auto call = must(accept_invite(co_await peer.place(invite), executor));
    const Response ok = co_await peer.expect_answer(invite);
    peer.send_ack();
    EXPECT_THAT(ok.body,
                HasSubstr(fmt::format("m=audio {} RTP/AVP 96 110\r\n", call->rtp_socket()->local_address().port())));
    // The refresher is uas, the side that was called, so keeping the session alive falls to us in
    // this call.
    EXPECT_EQ(ok.headers.get("Session-Expires"), "1800;refresher=uas");
    EXPECT_EQ(ok.headers.get("Allow"), allowed_methods);
    EXPECT_EQ(ok.headers.get_all("Supported"), std::vector<std::string_view>{"timer"});
    EXPECT_EQ(call->remote_sdp().codec, NegotiatedCodec::opus(96));

    // Rejecting with a success is a mistake of the calling code, and it gets an error back. The
    // caller must still have a final response, so a 500 goes out in place of the 200; otherwise
    // its INVITE would stay open.
    EXPECT_EQ(error_of(reject_invite(co_await peer.place(peer.invite()), status::ok)),
              "reject() got a non-failure status 200 OK");
    co_await peer.expect_response(status::server_internal_error);
    co_await peer.stop();
}

// What call control meets when the far end hangs up while our answer opens the devices.
SIMULATED_TEST(Accept, AByeThatOvertakesTheAckOfOurAnswerEndsTheCall) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    const Request invite = peer.invite();
    const auto call = must(accept_invite(co_await peer.place(invite), executor));
    // A peer learns from these what it may ask of us, though it asked for no session timer.
    const Response ok = co_await peer.expect_answer(invite);
    EXPECT_EQ(ok.headers.get("Allow"), allowed_methods);
    EXPECT_EQ(ok.headers.get("Supported"), "timer");
    // The BYE is sent with no ACK before it, so the call has to end while its own 200 still counts
    // as unacknowledged.
    peer.send_request(method::bye);
    co_await peer.expect_response(status::ok);
    EXPECT_TRUE(call->end_token().requested());
    EXPECT_EQ(call->end_reason(), DialogEnd::PeerBye);
    // Hanging up a call that the peer has ended succeeds without a BYE. The arrivals checked next
    // would hold one more entry otherwise. They are in milliseconds: the gaps double from 500
    // through 1000 and 2000 to 4000 and stay there, which makes 31500 the last before 32 seconds,
    // as the next would fall at 35500.
    EXPECT_TRUE(co_await call->hang_up());
    // Our 2xx is repeated until its ACK would be due (RFC 3261 section 13.3.1.4), and nothing follows it.
    EXPECT_THAT(co_await peer.arrivals_within(1min),
                ::testing::ElementsAre(500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500));
    co_await peer.stop();
}

// RFC 3261 section 13.3.1.4: an INVITE without an offer gets ours in the 2xx, and its ACK answers.
SIMULATED_TEST(Accept, AnInviteWithoutAnOfferGetsOursAndTheAckAnswers) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    const std::string gsm = "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 3\r\na=rtpmap:3 GSM/8000\r\n";
    // Each pair gives the body of the caller's ACK and the error that follows. The last one is no
    // body at all: RTP/AVP serves as a mark for a caller who sends a BYE in place of the ACK. It
    // has to stay last, since its 200 goes on being repeated and would get in the way of a later
    // case.
    const std::vector<std::pair<std::string, std::string>> cases{
        {peer_sdp("", "127.0.0.2", 5000), "(no error)"},
        {"", "the caller's ACK brought no usable answer to our offer: No connection address (c=) in SDP"},
        {gsm, "the caller's ACK brought no usable answer to our offer: it shares no codec with our offer (first "
              "payload type 3)"},
        {"RTP/AVP", "the caller hung up before it acknowledged our answer"},
    };
    for (const auto& [ack, error] : cases) {
        Request invite = peer.invite();
        invite.body.clear();
        // Runs in the background because it finishes only when the ACK or a BYE has come, and the
        // test sends that further down.
        const auto accepted = peer.meanwhile(accept_delayed_offer(co_await peer.place(invite), executor));
        const Response ok = co_await peer.expect_answer(invite);
        EXPECT_THAT(ok.body, HasSubstr(" RTP/AVP 111 0 8 101 110\r\n"));
        EXPECT_EQ(ok.headers.get("Content-Type"), "application/sdp");
        // A repeat carries the same offer.
        EXPECT_EQ(co_await peer.expect_response(status::ok), ok);
        if (ack == "RTP/AVP") {
            peer.send_request(method::bye);
            co_await peer.expect_response(status::ok);
        } else {
            peer.send_ack(ack);
        }
        // After an ACK with a useless answer the caller believes that the call stands, so we must
        // end it with a BYE. A caller who hung up has ended it already, and a good answer leaves
        // nothing to end.
        if (error != "(no error)" && ack != "RTP/AVP") {
            peer.reply(co_await peer.expect_request(method::bye), status::ok);
        }
        const auto call = must(co_await accepted.take());
        EXPECT_EQ(error_of(call), error);
        // The caller who hangs up had our answer, as one whose offer we answered would have.
        EXPECT_EQ(!call && call.error().ended_after_answer, ack == "RTP/AVP") << error;
        if (call) {
            EXPECT_EQ((*call)->remote_sdp().codec, NegotiatedCodec::pcmu());
            EXPECT_EQ((*call)->rtp_socket()->destination().to_string(), "127.0.0.2:5000");
            // The port in our offer must be the socket that the call ends up with, although the
            // offer went out before the call existed.
            EXPECT_EQ(must(parse_sdp(ok.body)).audio_port, (*call)->rtp_socket()->local_address().port());
        }
        // Only the 2xx that the BYE overtook goes on being repeated.
        if (ack != "RTP/AVP") {
            EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());
        }
    }
    co_await peer.stop();
}

// Matches one of our descriptions by session version and direction. The direction is looked for at
// the very end of the body, so an attribute added after it would break every check that uses this.
auto describes(int version, std::string direction) {
    return AllOf(HasSubstr(fmt::format("o=tarnvel 0 {} IN IP4 127.0.0.1\r\n", version)),
                 HasSubstr("c=IN IP4 127.0.0.1\r\n"), EndsWith("a=" + direction + "\r\n"));
}

// The version rises only when the description differs from the one in force, and a refused number
// is not used again. The offers here go 0 for the refresh, 1 for the refused hold, 2 for the hold
// that succeeds, 2 again for a refresh that changes nothing, and 3 for the resume.
SIMULATED_TEST(Hold, EveryOfferHasThePresentDirectionAndOneRisingVersion) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call = co_await peer.call_in();

    // The result is dropped on purpose, as only the offer matters here. The operation goes on
    // without anybody holding its handle.
    peer.meanwhile(call->refresh_session());
    EXPECT_THAT((co_await peer.serve_invite(status::ok)).body, describes(0, "sendrecv"));

    const auto refused = peer.meanwhile(call->set_hold(true));
    EXPECT_THAT((co_await peer.serve_invite(status::not_acceptable_here)).body, describes(1, "sendonly"));
    EXPECT_EQ(error_of(must(co_await refused.take())), "re-INVITE rejected: 488 NotAcceptableHere");
    // A refused hold must leave the call as it was. The state is therefore that of the last agreed
    // offer and not of the last one tried.
    EXPECT_FALSE(call->on_hold());

    // Asked for together, these leave one after the other.
    peer.meanwhile(call->set_hold(true));
    peer.meanwhile(call->refresh_session());
    const auto resumed = peer.meanwhile(call->set_hold(false));
    EXPECT_THAT((co_await peer.serve_invite(status::ok, {}, peer_sdp("a=inactive"))).body, describes(2, "sendonly"));
    // The peer's a=inactive says that it takes no audio, so ours has to stop although the address
    // is still known. The resume answered without that attribute turns it on again and at the same
    // time moves the stream to 127.0.0.2.
    EXPECT_FALSE(call->rtp_socket()->destination().wants_audio);
    EXPECT_THAT((co_await peer.serve_invite(status::ok, {}, peer_sdp("a=inactive"))).body, describes(2, "sendonly"));
    EXPECT_THAT((co_await peer.serve_invite(status::ok, {}, peer_sdp("", "127.0.0.2"))).body, describes(3, "sendrecv"));
    EXPECT_TRUE(must(co_await resumed.take()));
    EXPECT_TRUE(call->rtp_socket()->destination().wants_audio);
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.2:4000");

    // This re-INVITE is left without any response, so the wait is for the transaction's own time
    // limit, which the simulated clock passes at once.
    EXPECT_EQ(error_of(co_await call->set_hold(true)), "re-INVITE timed out with no final response");
    co_await peer.stop();
}

// RFC 3264 section 6: we answer only the profile we speak, and never send plain RTP to a peer that asked for SRTP.
SIMULATED_TEST(Reinvite, AnOfferOfAnotherProfileIsRefusedAndChangesNothing) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call = co_await peer.call_out();
    const auto requests = call->subscribe_dialog_requests();
    for (const std::string_view profile : {"RTP/SAVP", "RTP/SAVPF", "UDP/TLS/RTP/SAVPF", "RTP/AVPF", "rtp/avp"}) {
        const bool plain = profile == "rtp/avp";
        peer.send_request(method::invite, {{"Content-Type", "application/sdp"}},
                          fmt::format("c=IN IP4 127.0.0.2\nm=audio 5000 {} 0\na=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                      "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoc2VuZGF0\n",
                                      profile));
        auto reinvite = must(co_await requests.next());
        EXPECT_EQ(error_of(call->answer_reinvite(reinvite)),
                  plain ? "(no error)" : fmt::format("the offer's audio is {}, and we speak only RTP/AVP", profile));
        const Response answer = co_await peer.expect_response(plain ? status::ok : status::not_acceptable_here);
        EXPECT_EQ(answer.body.empty(), !plain) << profile;
        EXPECT_EQ(call->rtp_socket()->destination().to_string(), plain ? "127.0.0.2:5000" : "127.0.0.1:4000")
            << profile;
    }
    co_await peer.stop();
}

// RFC 3264 sections 6 and 8, and RFC 3311: what the peer's later offers, in a re-INVITE or an UPDATE, may change.
SIMULATED_TEST(Reinvite, LaterOffersMayRenumberTheCodecMoveTheStreamOrRefuseIt) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    Request invite = peer.invite();
    invite.body = "c=IN IP4 127.0.0.1\nm=audio 4000 RTP/AVP 96 101\na=rtpmap:96 opus/48000/2\n"
                  "a=rtpmap:101 telephone-event/48000\n";
    const auto call = must(accept_invite(co_await peer.place(invite), executor));
    co_await peer.expect_answer(invite);
    peer.send_ack();
    const auto requests = call->subscribe_dialog_requests();
    const uint16_t our_port = call->rtp_socket()->local_address().port();
    // Its telephone events renumbered with it.
    const auto opus = [](std::string_view address, uint16_t port, int type) {
        return fmt::format("c=IN IP4 {}\nm=audio {} RTP/AVP {} {} 0\na=rtpmap:{} opus/48000/2\n"
                           "a=rtpmap:{} telephone-event/48000\n",
                           address, port, type, type + 10, type, type + 10);
    };
    // One later offer with the answer and the state it must leave. The payload types are those we
    // send with, audio and key presses apart, and they are checked even after a refusal, when they
    // have to be the old ones.
    struct Case {
        std::string method;
        std::string offer;
        StatusCode status;
        /// Of our answer's m= line; nothing when there is none.
        std::optional<std::string> media;
        std::string destination;
        uint8_t payload_type;
        uint8_t key_payload_type;
    };
    // The cases build on one another, so their order matters: a refused offer is checked against
    // what the one before it set up. PCMU alone gets 488 because a running call keeps its codec,
    // but with port 0 it gets 200, since turning the stream off needs none. After port 0 the
    // destination is nowhere while the numbers 112 and 122 are kept, and the next offer with a
    // port brings the stream back.
    const std::vector<Case> cases{
        {"INVITE", opus("127.0.0.1", 4000, 111), 200, fmt::format("{} RTP/AVP 111 121", our_port), "127.0.0.1:4000",
         111, 121},
        {"UPDATE", opus("127.0.0.2", 5000, 112), 200, fmt::format("{} RTP/AVP 112 122", our_port), "127.0.0.2:5000",
         112, 122},
        {"UPDATE", "c=IN IP4 127.0.0.3\nm=audio 6000 RTP/AVP 0\n", 488, std::nullopt, "127.0.0.2:5000", 112, 122},
        {"INVITE", "c=IN IP4 127.0.0.3\nm=audio 6000 RTP/AVP 0\n", 488, std::nullopt, "127.0.0.2:5000", 112, 122},
        {"UPDATE", "", 200, std::nullopt, "127.0.0.2:5000", 112, 122},
        {"INVITE", opus("127.0.0.3", 0, 112), 200, "0 RTP/AVP 112 122", "nowhere", 112, 122},
        {"UPDATE", "c=IN IP4 127.0.0.3\nm=audio 0 RTP/AVP 0\n", 200, "0 RTP/AVP 112 122", "nowhere", 112, 122},
        {"UPDATE", opus("127.0.0.1", 7000, 112), 200, fmt::format("{} RTP/AVP 112 122", our_port), "127.0.0.1:7000",
         112, 122},
        // Our socket cannot send to it.
        {"INVITE", opus("2001:db8::5", 7000, 112), 488, std::nullopt, "127.0.0.1:7000", 112, 122},
        {"UPDATE", opus("2001:db8::5", 7000, 112), 488, std::nullopt, "127.0.0.1:7000", 112, 122},
    };
    for (const auto& [method, offer, status, media, destination, payload_type, key_payload_type] : cases) {
        peer.send_request(method, {{"Content-Type", "application/sdp"}}, offer);
        if (method == method::invite) {
            auto reinvite = must(co_await requests.next());
            // The outcome is ignored here because the response the peer receives is checked for
            // both methods alike.
            std::ignore = call->answer_reinvite(reinvite);
        }
        const Response answer = co_await peer.expect_response(status);
        // A 200 to an INVITE is repeated until it is acknowledged, and such a repeat could be
        // taken for the answer to a later case. An UPDATE has no ACK, and the ACK of a refusal is
        // no business of the call.
        if (method == method::invite && status == status::ok) {
            peer.send_ack();
        }
        if (media) {
            EXPECT_THAT(answer.body, HasSubstr(fmt::format("m=audio {}\r\n", *media))) << method << " " << offer;
        } else {
            EXPECT_EQ(answer.body, "") << method << " " << offer;
        }
        EXPECT_EQ(call->rtp_socket()->destination().to_string(), destination) << method << " " << offer;
        EXPECT_EQ(call->rtp_socket()->destination().audio_payload_type, payload_type) << method << " " << offer;
        EXPECT_EQ(call->rtp_socket()->destination().key_payload_type, key_payload_type) << method << " " << offer;
        EXPECT_EQ(call->remote_sdp().codec, NegotiatedCodec::opus(payload_type)) << method << " " << offer;
    }

    // An offer that crosses one of ours is refused (RFC 3311 section 5.2).
    const auto held = peer.meanwhile(call->set_hold(true));
    // From here until the reply further down, our hold offer is open. The UPDATE sent in between
    // must not move the audio to port 8000 or renumber the codec to 113, and the hold must still
    // succeed after it.
    const Request hold = co_await peer.expect_request(method::invite);
    peer.send_request(method::update, {{"Content-Type", "application/sdp"}}, opus("127.0.0.2", 8000, 113));
    co_await peer.expect_response(status::request_pending);
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.1:7000");
    peer.reply(hold, status::ok, {}, opus("127.0.0.1", 7000, 112));
    co_await peer.expect_request(method::ack);
    EXPECT_TRUE(must(co_await held.take()));
    co_await peer.stop();
}

// RFC 3261 section 14.2: our 2xx to a re-INVITE without an offer makes one, which only the ACK answers; an UPDATE's
// offer crosses it (RFC 3311 section 5.2), and the ACK may give the codec another number (RFC 3264 section 8.3.2).
SIMULATED_TEST(Reinvite, OurOfferInA2xxIsAnsweredByTheAckAloneWhichMayRenumberTheCodec) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    const auto opus = [](std::string_view address, uint16_t port, int type) {
        return fmt::format("c=IN IP4 {}\nm=audio {} RTP/AVP {}\na=rtpmap:{} opus/48000/2\n", address, port, type, type);
    };
    Request invite = peer.invite();
    invite.body = opus("127.0.0.1", 4000, 96);
    const auto call = must(accept_invite(co_await peer.place(invite), executor));
    co_await peer.expect_answer(invite);
    peer.send_ack();
    const auto requests = call->subscribe_dialog_requests();

    peer.send_request(method::invite);
    auto reinvite = must(co_await requests.next());
    // Kept for the ACK sent later. The UPDATE in between takes a number of its own, so the ACK has
    // to name the INVITE that it belongs to.
    const uint32_t cseq = request_cseq_number(reinvite.request());
    EXPECT_TRUE(call->answer_reinvite(reinvite));
    // The offer we make lists only the codec the call already uses, under its present number 96,
    // and not everything we could speak.
    EXPECT_THAT((co_await peer.expect_response(status::ok)).body, HasSubstr(" RTP/AVP 96\r\n"));
    // The 200 alone does not settle our offer. Until its ACK arrives an offer from the peer
    // crosses it, so this UPDATE changes neither the address nor the number.
    peer.send_request(method::update, {{"Content-Type", "application/sdp"}}, opus("127.0.0.2", 5000, 112));
    co_await peer.expect_response(status::request_pending);
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.1:4000");

    peer.send_ack(opus("127.0.0.3", 6000, 111), cseq);
    // Whatever follows the ACK is handled after it.
    peer.send_request(method::options);
    co_await peer.expect_response(status::ok);
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.3:6000");
    EXPECT_EQ(call->rtp_socket()->destination().audio_payload_type, 111);
    EXPECT_EQ(call->remote_sdp().codec, NegotiatedCodec::opus(111));
    // Once it is answered, an UPDATE may offer again.
    peer.send_request(method::update, {{"Content-Type", "application/sdp"}}, opus("127.0.0.2", 5000, 112));
    EXPECT_THAT((co_await peer.expect_response(status::ok)).body, HasSubstr(" RTP/AVP 112\r\n"));
    co_await peer.stop();
}

// RFC 3261 section 14.2 and RFC 3264 section 4: one offer at a time, whatever request carries it. An offer that
// crosses ours in a 2xx gets 491 and changes nothing, and so does a re-INVITE that crosses one of ours; one that
// comes while the peer's last is still being answered gets 500 with a Retry-After.
SIMULATED_TEST(Reinvite, OneOfferAtATimeWhateverRequestCarriesIt) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    const auto call = co_await peer.call_out();
    const auto requests = call->subscribe_dialog_requests();
    const Headers sdp{{"Content-Type", "application/sdp"}};

    peer.send_request(method::invite);
    auto reinvite = must(co_await requests.next());
    const uint32_t cseq = request_cseq_number(reinvite.request());
    EXPECT_TRUE(call->answer_reinvite(reinvite));
    co_await peer.expect_response(status::ok);
    for (const std::string_view method : {method::invite, method::update}) {
        peer.send_request(std::string(method), sdp, peer_sdp("", "127.0.0.2", 5000));
        EXPECT_EQ((co_await peer.expect_response(status::request_pending)).body, "") << method;
    }
    // The re-INVITE that crossed our offer was refused without being handed to the subscriber.
    // Code that answers re-INVITEs never sees one that cannot be answered.
    EXPECT_FALSE(requests.try_next());
    // The ACK names the number of the first re-INVITE, as two more requests have been sent since.
    // Its body settles our offer and moves the stream, and the OPTIONS exchange after it makes
    // sure that this has happened before the check.
    peer.send_ack(peer_sdp("", "127.0.0.3", 6000), cseq);
    peer.send_request(method::options);
    co_await peer.expect_response(status::ok);
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.3:6000");

    // The peer's re-INVITE that we have not answered yet.
    peer.send_request(method::invite, sdp, peer_sdp("", "127.0.0.2", 5000));
    // Sent while the offer to port 5000 still waits in the subscription. It gets 500 and not 491
    // because both offers are the peer's own: nothing of ours is crossed, and the peer has only to
    // try again later.
    peer.send_request(method::invite, sdp, peer_sdp("", "127.0.0.4", 7000));
    const Response later = co_await peer.expect_response(status::server_internal_error);
    EXPECT_LE(must(parse_number<uint32_t>(must(later.headers.get("Retry-After")))), 10u);
    peer.send_request(method::update, sdp, peer_sdp("", "127.0.0.4", 7000));
    co_await peer.expect_response(status::server_internal_error);
    auto first = must(co_await requests.next());
    EXPECT_TRUE(call->answer_reinvite(first));
    co_await peer.expect_response(status::ok);
    peer.send_ack({}, request_cseq_number(first.request()));
    // Only the first offer was queued, and answering it takes effect as usual. The ones refused in
    // the meantime leave no trace, so the destination is 5000 and never 7000.
    EXPECT_FALSE(requests.try_next());
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.2:5000");

    // Ours crosses the peer's, which may already wait for the call.
    const auto held = peer.meanwhile(call->set_hold(true));
    const Request hold = co_await peer.expect_request(method::invite);
    peer.send_request(method::invite, sdp, peer_sdp("", "127.0.0.4", 7000));
    co_await peer.expect_response(status::request_pending);
    peer.reply(hold, status::ok, {}, peer_sdp("", "127.0.0.2", 5000));
    co_await peer.expect_request(method::ack);
    EXPECT_TRUE(must(co_await held.take()));
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.2:5000");
    co_await peer.stop();
}

// RFC 3261 section 14.2: before the ACK of an INVITE without an offer, ours in the 2xx has no answer, and a re-INVITE
// is refused at once rather than held back until the call begins.
SIMULATED_TEST(Accept, AReinviteBeforeTheAckOfOurOfferIsRefusedAtOnce) {
    const Executor executor = co_await asio::this_coro::executor;
    FarEnd peer(executor);
    co_await peer.start();
    Request invite = peer.invite();
    invite.body.clear();
    const auto accepted = peer.meanwhile(accept_delayed_offer(co_await peer.place(invite), executor));
    co_await peer.expect_answer(invite);
    peer.send_request(method::invite, {{"Content-Type", "application/sdp"}}, peer_sdp("", "127.0.0.2", 5000));
    // The test has no call to answer with yet, because accept_delayed_offer is still waiting for
    // the ACK. The refusal must therefore come without anybody's help.
    co_await peer.expect_response(status::request_pending);
    peer.send_ack(peer_sdp(), 1);
    const auto call = must(must(co_await accepted.take()));
    EXPECT_EQ(call->rtp_socket()->destination().to_string(), "127.0.0.1:4000");
    co_await peer.stop();
}

// RFC 3261 section 14.1: our re-INVITE answered 491 is tried again once, after a random wait that is longer on the
// side that made the Call-ID.
SIMULATED_TEST(Hold, IsTriedAgainOnceAfterA491) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call = co_await peer.call_out();
    // The first round has the retry succeed and the second has it refused too, which must be
    // reported rather than tried a third time. The wait is measured from the 491 to the arrival of
    // the new INVITE. We dialled this call, so the Call-ID is ours and the wait lies between 2.1
    // and 4 seconds.
    for (const StatusCode second : {status::ok, status::request_pending}) {
        const auto held = peer.meanwhile(call->set_hold(true));
        co_await peer.serve_invite(status::request_pending);
        const Instant refused = now();
        co_await peer.serve_invite(second);
        EXPECT_THAT(now() - refused, AllOf(::testing::Ge(2100ms), ::testing::Le(4s)));
        EXPECT_EQ(error_of(must(co_await held.take())),
                  second == status::ok ? "(no error)" : "re-INVITE rejected: 491 RequestPending");
    }
    // The second round asks for a hold that is already in force, and its failure does not undo the
    // first. Only an accepted offer changes the state.
    EXPECT_TRUE(call->on_hold());
    EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());
    co_await peer.stop();
}

/// A key as a result of the same kind as a hold's.
Task<Result<void, InDialogError>> press(std::shared_ptr<SipCall> call, DtmfDigit key) {
    // Only the error is passed on, and what a successful key press returns is dropped. That gives
    // this task the same type as a hold, which the choice between the three operations in the next
    // test needs. The call is taken by value, so it lives as long as the coroutine does.
    CO_TRY(co_await call->send_dtmf(key));
    co_return success;
}

/// A transfer as a result of the same kind as a hold's.
Task<Result<void, InDialogError>> refer(std::shared_ptr<SipCall> call) {
    return call->blind_transfer(must(Uri::parse("sip:carol@127.0.0.1")));
}

// RFC 3261 section 12.2.1.2: a 481 says that the peer no longer knows the dialog, and no answer at all that nobody is
// left on the path; the request fails, and the call ends without a BYE. A 408 is a proxy's own timer: it fails a key
// or a transfer alone, but a re-INVITE that it answered ends the call, and a BYE is still owed.
SIMULATED_TEST(Requests, A481OrNoAnswerEndsTheCallAndA408EndsWhatItAnswered) {
    // An empty status means that the peer never answers the request. An empty end means that the
    // call goes on after the failure.
    struct Case {
        std::string method;
        std::optional<StatusCode> status;
        std::string error;
        std::optional<DialogEnd> end;
    };
    const Case cases[] = {
        {method::invite, status::call_does_not_exist, "re-INVITE rejected: 481 CallTransactionDoesNotExist",
         DialogEnd::Lost},
        {method::info, status::call_does_not_exist, "INFO returned 481 CallTransactionDoesNotExist", DialogEnd::Lost},
        {method::invite, status::request_timeout, "re-INVITE rejected: 408 RequestTimeout", DialogEnd::TimedOut},
        {method::info, status::request_timeout, "INFO returned 408 RequestTimeout", std::nullopt},
        {method::refer, status::request_timeout, "REFER rejected: 408 RequestTimeout", std::nullopt},
        {method::invite, std::nullopt, "re-INVITE timed out with no final response", DialogEnd::Lost},
        {method::info, std::nullopt, "INFO timed out with no final response", DialogEnd::Lost},
        {method::refer, std::nullopt, "REFER timed out with no final response", DialogEnd::Lost},
    };
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    for (const auto& [method, status, error, end] : cases) {
        // Each case gets a new call, since several of them end the one they use.
        const auto call = co_await peer.call_out();
        const auto sent = peer.meanwhile(method == method::invite ? call->set_hold(true)
                                         : method == method::info ? press(call, must(DtmfDigit::from_key('1')))
                                                                  : refer(call));
        // Without a status the request is taken but not answered, and the result comes only once
        // the transaction has run out of time. An INVITE is served on its own path because its
        // refusal is acknowledged, which that of an INFO or a REFER is not.
        if (!status) {
            co_await peer.expect_request(method);
        } else if (method == method::invite) {
            co_await peer.serve_invite(*status);
        } else {
            co_await peer.serve(method, *status);
        }
        EXPECT_EQ(error_of(must(co_await sent.take())), error);
        EXPECT_EQ(call->end_reason(), end) << error;
        EXPECT_EQ(call->end_token().requested(), end.has_value()) << error;
        // The repeats of a request that nobody answered came before its end.
        co_await peer.arrivals_within(0s);
        const auto hung_up = peer.meanwhile(call->hang_up());
        // An empty end differs from Lost as well, so a BYE is expected both when the call goes on
        // and when it ended with TimedOut. Only after Lost does hang_up succeed without sending
        // anything, as nobody is left to receive it.
        if (end != DialogEnd::Lost) {
            co_await peer.serve(method::bye, status::ok);
        }
        EXPECT_TRUE(must(co_await hung_up.take())) << error;
        EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty()) << error;
    }
    co_await peer.stop();
}

// RFC 3311 section 5.1: the far end may send an UPDATE once a provisional response has made an early dialog.
SIMULATED_TEST(Dial, AnUpdateInAnEarlyDialogIsAnsweredAndTheCallGoesOn) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto dialled = peer.be_dialled();
    const Request invite = co_await peer.serve(method::invite, status::ringing);
    // The far end's side of the dialog, made by hand from the INVITE, since no call exists yet.
    // The tag has to be the one that its ringing response carried, or the UPDATE would belong to
    // no dialog we know.
    Dialog early = must(dialog_from_uas_request(invite, "bob", must(Uri::parse("sip:bob@127.0.0.1"))));
    // An UPDATE without a body is accepted. With an offer it crosses the one in our INVITE, which
    // no description has answered yet, and gets 491. Neither outcome may disturb the dialling,
    // which is completed below.
    for (const auto& [body, status] : {std::pair{std::string(), status::ok}, {peer_sdp(), status::request_pending}}) {
        const Headers headers = body.empty() ? Headers{} : Headers{{"Content-Type", "application/sdp"}};
        peer.send(build_in_dialog_request(early, method::update, ++early.local_cseq, headers, body));
        const Response answer = co_await peer.expect_response(status);
        EXPECT_EQ(answer.body, "");
        EXPECT_TRUE(answer.headers.get("Contact"));
    }
    peer.reply(invite, status::ok, {}, peer_sdp());
    co_await peer.expect_request(method::ack);
    EXPECT_TRUE(must(co_await dialled.take()));
    // Once the INVITE has had its answer, there is no early dialog of it left.
    early.local.tag = "carol";
    // With the tag bob this UPDATE would belong to the call that now exists and be answered there.
    // The changed tag makes it one of another branch, for which nothing is kept any more.
    peer.send(build_in_dialog_request(early, method::update, ++early.local_cseq, {}, {}));
    co_await peer.expect_response(status::call_does_not_exist);
    co_await peer.stop();
}

SIMULATED_TEST(Keys, GoByInfoToAPeerWithoutTelephoneEvents) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call = co_await peer.call_out();
    const DtmfDigit pound = must(DtmfDigit::from_key('#'));
    // The 415 has wording of its own, as it means that the peer does not take such keys at all,
    // while any other refusal is reported by its status. Neither keeps later keys from being
    // tried, as the 200 in the third round shows.
    for (const auto& [code, error] : {std::pair{415, "remote does not accept DTMF on this call"},
                                      {486, "INFO returned 486 BusyHere"},
                                      {200, "(no error)"}}) {
        const auto sent = peer.meanwhile(call->send_dtmf(pound));
        const Request info = co_await peer.serve(method::info, static_cast<StatusCode>(code));
        EXPECT_EQ(info.headers.get("Content-Type"), "application/dtmf-relay");
        EXPECT_EQ(info.body, "Signal=#\nDuration=160");
        EXPECT_EQ(error_of(must(co_await sent.take())), error);
    }
    EXPECT_EQ(error_of(co_await call->send_dtmf(pound)), "INFO timed out with no final response");
    co_await peer.stop();
}

// A request that waits on the call, for its turn or for its answer, ends with the call, and says so; no new request
// goes out in the dialog after the peer's BYE.
SIMULATED_TEST(Requests, ThatWaitOnTheCallEndAtOnceWithThePeersBye) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call = co_await peer.call_out();
    const auto held = peer.meanwhile(call->set_hold(true));
    // This resume cannot leave before the hold in front of it is settled, so it stands for the
    // requests that wait for their turn. The hold stands for those that are out and wait for an
    // answer.
    const auto resumed = peer.meanwhile(call->set_hold(false));
    const auto key = peer.meanwhile(call->send_dtmf(must(DtmfDigit::from_key('1'))));
    const auto referred = peer.meanwhile(call->blind_transfer(must(Uri::parse("sip:carol@127.0.0.1"))));
    const Request hold = co_await peer.expect_request(method::invite);
    const Instant ended = now();
    peer.send_request(method::bye);
    co_await peer.expect_response(status::ok);
    for (const auto& error : {must(co_await held.take()).error(), must(co_await resumed.take()).error(),
                              must(co_await key.take()).error(), must(co_await referred.take()).error()}) {
        EXPECT_EQ(error.kind, InDialogError::Kind::CallEnded) << error.diagnostic();
    }
    // The clock has not moved since the BYE was sent. The waiting requests were ended by the call
    // itself and not by a time limit, which would have taken many seconds.
    EXPECT_EQ(now(), ended);
    EXPECT_TRUE(call->is_over());
    // Only the re-INVITE that was out is repeated, until the peer answers it.
    EXPECT_EQ(co_await peer.expect_request(method::invite), hold);
    co_await peer.stop();
}

// What the call's end took away is told apart from what the peer refused just before its BYE.
SIMULATED_TEST(Requests, ARefusalThatTheByeFollowsIsStillTheAnswer) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto call = co_await peer.call_out();
    const auto refused = peer.meanwhile(call->set_hold(true));
    const auto waiting = peer.meanwhile(call->set_hold(false));
    const Request hold = co_await peer.expect_request(method::invite);
    // The refusal and the BYE are sent with no wait between them, so the end of the call may come
    // before the hold has looked at its answer. The hold must still report the 488 with kind
    // Other, while the resume, which never got its turn, reports CallEnded.
    peer.reply(hold, status::not_acceptable_here);
    peer.send_request(method::bye);
    const auto refusal = must(co_await refused.take());
    EXPECT_EQ(error_of(refusal), "re-INVITE rejected: 488 NotAcceptableHere");
    EXPECT_EQ(refusal.error().kind, InDialogError::Kind::Other);
    EXPECT_EQ(must(co_await waiting.take()).error().kind, InDialogError::Kind::CallEnded);
    co_await peer.stop();
}

} // namespace
} // namespace tarnvel::sip
