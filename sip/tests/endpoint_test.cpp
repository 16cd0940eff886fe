/*
 * Drives a SIP endpoint from the far end of the wire and checks what it answers, what it logs and
 * which calls it hands to the application. A Peer starts the endpoint, sends it requests and waits
 * for its responses, while the test itself also plays the application that takes, accepts or
 * refuses calls. Answered sets up a call that still lacks its ACK, so a test goes on by sending
 * that ACK or by leaving it out on purpose. Time is simulated, which lets tests wait for minutes
 * and compare arrivals to the millisecond. Tasks that run beside a test are joined before it ends,
 * because they work on its locals.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "sip/request_check.h"
#include "sip/stack/identifiers.h"
#include "sip/testing/peer.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using namespace ::testing;
using testing::Peer;

// Gives nothing when the To header has no tag, but fails the test when the header itself is
// missing or unreadable.
std::optional<std::string> to_tag(const Response& response) {
    return must(response.headers.read<NameAddr>("To")).tag();
}

Request without(std::string_view name, Request request) {
    // The exchange leaves the request with no headers and keeps the old ones alive for the loop,
    // so the loop can add to request.headers while it reads. The headers that stay keep their
    // order.
    for (const Header& header : std::exchange(request.headers, {})) {
        if (!header.is(name)) {
            request.headers.add(header);
        }
    }
    return request;
}

/// With these headers in place of those of the same names.
Request replacing(Request request, const Headers& headers) {
    for (const auto& [name, value] : headers) {
        request.headers.replace(name, value);
    }
    return request;
}

Request adding(Request request, const Headers& headers) {
    // Appends even when a header of that name is already there. The tests of duplicate headers
    // depend on this; replacing() would not give them a second one.
    request.headers.append(headers);
    return request;
}

/// Expects that final status. A failure of an INVITE is acknowledged, so that it is not repeated.
Task<Response> expect_final(Peer& peer, Request request, StatusCode status) {
    const Response response = co_await peer.expect_response(status);
    // The ACK is the INVITE with another method, so it keeps the Via branch and matches the
    // transaction of the INVITE. A 2xx is left alone here, since its ACK belongs to the dialog and
    // is built by Answered::ack().
    if (request.method == method::invite && status >= 300) {
        request.method = method::ack;
        peer.send(request);
    }
    co_return response;
}

// Sends as soon as it is called, and only the waiting is left to the returned task. That task owns
// its copy of the request but refers to the peer, which must outlive it. With a status of 100 it
// sends no ACK, so it also serves to wait for a provisional answer.
Task<Response> ask(Peer& peer, Request request, StatusCode status) {
    peer.send(request);
    return expect_final(peer, std::move(request), status);
}

/// A call from the peer that we have answered, and that is not yet acknowledged.
struct Answered {
    static Task<Answered> by(Peer& peer) { co_return co_await on(peer, co_await peer.start()); }

    /// Another call to the same endpoint.
    static Task<Answered> on(Peer& peer, std::shared_ptr<SipEndpoint> endpoint) {
        Answered call{std::move(endpoint), peer.invite()};
        // The order is that of the wire: the endpoint sends its 100 before the call is taken, and
        // the 200 only after accept(). The peer's view of the dialog can be built only from that
        // 200, which brings our tag and Contact.
        peer.send(call.invite);
        co_await peer.expect_response(100);
        call.ours = must(must(co_await call.endpoint->next_incoming_call()).accept("v=0\r\n"));
        const Response ok = co_await peer.expect_response(200);
        call.theirs = must(dialog_from_uac_response(call.invite, ok, must(Uri::parse("sip:bob@127.0.0.1"))));
        co_return call;
    }

    // Takes the CSeq that the peer used last, so it acknowledges the INVITE only if it is built
    // before next() raises the number.
    Request ack() const { return build_ack(theirs, theirs.local_cseq); }
    // Raises the number first: after an INVITE with CSeq 1 the next request has 2. A test that
    // wants a certain CSeq sets local_cseq to one less.
    Request next(std::string method) { return build_in_dialog_request(theirs, std::move(method), ++theirs.local_cseq); }

    std::shared_ptr<SipEndpoint> endpoint;
    Request invite;
    std::shared_ptr<LiveDialog> ours;
    Dialog theirs;
};

/// Sends a request of ours while the test plays the peer.
OneShot<DialogResponse> start_request(TaskGroup& tasks, LiveDialog& dialog, std::string method) {
    const OneShot<DialogResponse> outcome;
    // The lambda captures nothing and gets what it needs as parameters, because the coroutine
    // outlives the lambda object and would be left with dangling captures. The slot is a copy that
    // shares its result with the one returned, from which the test takes the outcome.
    const auto run = [](Task<DialogResponse> request, OneShot<DialogResponse> slot) -> Task<> {
        slot.send(co_await std::move(request));
    };
    tasks.spawn("request", run(dialog.request(std::move(method)), outcome));
    return outcome;
}

SIMULATED_TEST(Endpoint, GivesEveryRequestOutsideACallAFinalAnswer) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    // This INVITE is never sent, so the endpoint knows no such dialog and the requests below refer
    // to a call that does not exist.
    const Dialog unknown = must(dialog_from_uas_request(peer.invite(), "x", must(Uri::parse("sip:bob@h"))));
    const std::vector<std::pair<std::string, StatusCode>> cases{
        {"INVITE", 481}, {"REFER", 481},  {"INFO", 481},  {"BYE", 200},     {"NOTIFY", 200},
        {"UPDATE", 481}, {"CANCEL", 200}, {"NOVEL", 501}, {"OPTIONS", 200}, {"PRACK", 481},
    };
    for (const auto& [method, status] : cases) {
        co_await ask(peer, build_in_dialog_request(unknown, method, 1), status);
    }
    // Without a To header there is nothing to read a tag from, so only the status is checked.
    co_await ask(peer, without("To", peer.invite()), 400);

    // RFC 3261 section 8.2.1: what we would throw away is not answered as done.
    const auto outside = [&](std::string method, std::string_view uri = "sip:alice@example.test") {
        // The CSeq has to name the new method, or the answer would be a 400 for the mismatch.
        // Content-Length goes because the body is cleared below, and a length greater than the
        // body is a 400 as well.
        Request request = without("Content-Length", replacing(peer.invite(), {{"CSeq", "1 " + method}}));
        request.method = std::move(method);
        request.uri = must(Uri::parse(uri));
        request.body.clear();
        return request;
    };
    // The third value is the Allow header, or nullopt where the answer must not have one. The
    // scheme is compared without regard to case, and tel is taken as well. MESSAGE to an im:
    // address gets 405 and not 416, so the method is judged before the scheme.
    const std::vector<std::tuple<Request, StatusCode, std::optional<std::string>>> outsiders{
        {outside("REGISTER"), 405, allowed_methods},
        {outside("SUBSCRIBE"), 405, allowed_methods},
        {outside("PUBLISH"), 405, allowed_methods},
        {outside("MESSAGE"), 405, allowed_methods},
        {outside("PRACK"), 481, std::nullopt},
        {outside("NOTIFY"), 200, std::nullopt},
        {outside("OPTIONS"), 200, allowed_methods},
        {outside("OPTIONS", "tel:+15550100"), 200, allowed_methods},
        {outside("OPTIONS", "SIPS:alice@example.test"), 200, allowed_methods},
        {outside("OPTIONS", "mailto:alice@example.test"), 416, std::nullopt},
        {outside("MESSAGE", "im:alice@example.test"), 405, allowed_methods},
    };
    for (const auto& [request, status, allow] : outsiders) {
        const Response response = co_await ask(peer, request, status);
        EXPECT_EQ(response.headers.get("Allow"), allow) << request.method << " " << request.uri.to_string();
        EXPECT_TRUE(to_tag(response));
    }
    // The cases above compare with the constant itself, so its text is pinned down here.
    EXPECT_EQ(allowed_methods, std::string_view("INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE"));

    Request no_offer = without("Content-Length", peer.invite());
    no_offer.body.clear();
    const auto offering = [&](std::string_view media) {
        Request invite = peer.invite();
        // The body changes its size with the media line, so Content-Length is written anew; a
        // stale one could be refused with 400 before the offer is looked at.
        invite.body = fmt::format("v=0\r\nc=IN IP4 127.0.0.1\r\nm=audio {}\r\n", media);
        return replacing(invite, {{"Content-Length", fmt::to_string(invite.body.size())}});
    };
    // An offer that nobody could take never rings. Whoever sends one may send it as fast as they like: the line that
    // says so is written once a minute, and quotes what they chose in a few hundred bytes.
    const LogCapture log;
    // Makes a media line of some 15000 characters (5000 times three), to show that the log quotes
    // only a part of it.
    std::string formats;
    for (int i = 0; i < 5000; ++i) {
        formats += " 18";
    }
    // Payload type 18 is not spoken here. Type 0 is refused too when the profile is RTP/SAVP or
    // the port is 0, so a known codec alone does not make an offer usable.
    const std::vector<std::pair<Request, StatusCode>> invites{
        {offering("4000 RTP/AVP" + formats), 488}, {offering("4000 RTP/AVP 18"), 488},
        {offering("4000 RTP/SAVP 0"), 488},        {offering("0 RTP/AVP 0"), 488},
        {without("Contact", peer.invite()), 400},  {without("CSeq", peer.invite()), 400}};
    for (const auto& [invite, status] : invites) {
        peer.send(invite);
        co_await peer.expect_response(100);
        EXPECT_TRUE(to_tag(co_await expect_final(peer, invite, status)));
    }
    // Four INVITEs were answered 488 and two 400, yet each kind left a single line, since they
    // came within one minute.
    EXPECT_EQ(log.count("inbound INVITE offers no codec we speak; answered 488"), 1);
    EXPECT_EQ(log.count("inbound INVITE lacked the headers a dialog requires"), 1);
    const std::string text = log.text();
    const size_t refused = text.find("info inbound INVITE offers no codec we speak");
    EXPECT_LT(text.find('\n', refused) - refused, 512U);
    // Without an offer it rings, for our answer to make one (RFC 3261 section 13.3.1.4).
    Request blank_offer = replacing(peer.invite(), {{"Content-Length", "4"}});
    // The body has four bytes and matches its Content-Length, but blank lines alone count as no
    // offer.
    blank_offer.body = "\r\n\r\n";
    for (const Request& invite : {no_offer, blank_offer}) {
        peer.send(invite);
        co_await peer.expect_response(100);
        const auto delayed = must(co_await endpoint->next_incoming_call());
        EXPECT_EQ(delayed.offer(), std::nullopt);
        delayed.respond(486);
        co_await expect_final(peer, invite, 486);
    }
    co_await peer.stop();
    // A call that still waits is handed out even after the endpoint has shut down, so getting
    // nothing here shows that none of the refused requests rang.
    EXPECT_FALSE(co_await endpoint->next_incoming_call());
}

// RFC 3261 sections 8.2 and 18.3: what cannot be carried out as it stands is refused, and changes nothing.
SIMULATED_TEST(Endpoint, RefusesARequestThatIsMalformedOrAsksForWhatWeLack) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    // Kept as text, so that length + "0" below is ten times the true length: 120 would become
    // 1200, more than the body holds.
    const std::string length = fmt::to_string(peer.invite().body.size());
    struct Case {
        Request request;
        StatusCode status;
        /// The reason of a 400, else a header that the answer must have.
        Header expected;
    };
    // The names i, f and l are the compact forms of Call-ID, From and Content-Length and count as
    // duplicates of the long ones. 2147483648 is 2^31, the first CSeq number that is too large. Of
    // the options in the two Require headers, timer is supported and left out of Unsupported, and
    // 100rel is listed once though it is asked for twice. An empty Accept admits no type at all,
    // so it ends in 406 like one that lacks SDP.
    const std::vector<Case> cases{
        {replacing(peer.invite(), {{"Content-Length", "-1"}}), 400, {"", "Bad Request: malformed Content-Length"}},
        {replacing(peer.invite(), {{"Content-Length", "many"}}), 400, {"", "Bad Request: malformed Content-Length"}},
        {replacing(peer.invite(), {{"Content-Length", length + "0"}}),
         400,
         {"", "Bad Request: body shorter than its Content-Length"}},
        {adding(peer.invite(), {{"i", "second@h"}}), 400, {"", "Bad Request: more than one Call-ID"}},
        {adding(peer.invite(), {{"CSeq", "2 INVITE"}}), 400, {"", "Bad Request: more than one CSeq"}},
        {adding(peer.invite(), {{"f", "<sip:eve@h>;tag=e"}}), 400, {"", "Bad Request: more than one From"}},
        {adding(peer.invite(), {{"To", "<sip:eve@h>"}}), 400, {"", "Bad Request: more than one To"}},
        {adding(peer.invite(), {{"Max-Forwards", "69"}}), 400, {"", "Bad Request: more than one Max-Forwards"}},
        {adding(peer.invite(), {{"l", length}}), 400, {"", "Bad Request: more than one Content-Length"}},
        {replacing(peer.invite(), {{"CSeq", "1 BYE"}}),
         400,
         {"", "Bad Request: CSeq method differs from the request line's"}},
        {replacing(peer.invite(), {{"CSeq", "2147483648 INVITE"}}),
         400,
         {"", "Bad Request: CSeq number of 2^31 or more"}},
        {adding(peer.invite(), {{"Require", "timer, 100rel"}, {"Require", "foo, 100rel"}}),
         420,
         {"Unsupported", "100rel, foo"}},
        {replacing(peer.invite(), {{"Content-Type", "multipart/mixed;boundary=b"}}),
         415,
         {"Accept", "application/sdp"}},
        {adding(peer.invite(), {{"Accept", "text/plain, application/json"}}), 406, {}},
        {adding(peer.invite(), {{"Accept", ""}}), 406, {}},
    };
    for (const auto& [request, status, expected] : cases) {
        const Response response = co_await ask(peer, request, status);
        EXPECT_TRUE(to_tag(response)) << status;
        // The 406 cases have neither a name nor a value, so for them the status and the tag are
        // the whole check.
        if (status == 400 && !expected.value.empty()) {
            EXPECT_EQ(response.reason, expected.value);
        } else if (!expected.name.empty()) {
            EXPECT_EQ(response.headers.get(expected.name), expected.value) << status;
        }
    }
    // Method and CSeq change together; otherwise the mismatch would give 400 before the unknown
    // method could give 501.
    Request novel = replacing(peer.invite(), {{"CSeq", "1 NOVEL"}});
    novel.method = "NOVEL";
    EXPECT_THAT((co_await ask(peer, novel, 501)).headers.get("Allow"), Optional(HasSubstr("INVITE, ACK, CANCEL, BYE")));
    const Request welcome =
        adding(peer.invite(), {{"Require", "timer"}, {"Accept", "application/*;q=0.5, text/plain"}});
    peer.send(welcome);
    co_await peer.expect_response(100);
    must(co_await endpoint->next_incoming_call()).respond(486);
    co_await expect_final(peer, welcome, 486);

    co_await peer.stop();
    // Only the welcome INVITE rang; any refused one would still be waiting here.
    EXPECT_FALSE(co_await endpoint->next_incoming_call());
}

SIMULATED_TEST(Endpoint, TakesRequestsOutsideADialogOnlyFromItsProvider) {
    const LogCapture log;
    const Executor executor = co_await asio::this_coro::executor;
    Peer provider(executor);
    const auto endpoint = co_await provider.start();
    // The stranger differs from the provider by its address, and it is told where the endpoint
    // listens because only the provider starts one.
    Peer stranger(executor, asio::ip::make_address_v4("127.0.0.2"));
    stranger.listen(endpoint->local_address());
    const Dialog unknown = must(dialog_from_uas_request(stranger.invite(), "x", must(Uri::parse("sip:bob@h"))));
    const Request storm = stranger.invite();
    // Five requests, of which the first is logged and the other four are only counted: a repeated
    // INVITE, an OPTIONS, a BYE and a CANCEL.
    for (const Request& request : {storm, storm, build_in_dialog_request(unknown, "OPTIONS", 1),
                                   build_in_dialog_request(unknown, "BYE", 1), must(build_cancel(storm))}) {
        stranger.send(request);
    }
    const Request call = provider.invite();
    provider.send(call);
    co_await provider.expect_response(100);
    // The stranger's INVITE came first, so it would be the one handed out here if it had been
    // queued.
    EXPECT_EQ(must(co_await endpoint->next_incoming_call()).request(), call);
    // This minute shows that the stranger gets no answer, not even a refusal. It also lets the
    // logging interval run out, so that the next dropped request writes a line with the count of
    // the four before it.
    EXPECT_THAT(co_await stranger.arrivals_within(1min), IsEmpty());
    stranger.send(storm);
    co_await wait_any(Duration(1s));
    const std::string source = "source=" + to_string(stranger.address());
    EXPECT_THAT(log.text(), AllOf(HasSubstr(source + " method=INVITE not_logged=0\n"),
                                  HasSubstr(source + " method=INVITE not_logged=4\n")));
    EXPECT_EQ(log.count("request from outside the provider dropped"), 2);

    // As a proxy that sends from a pool of addresses routes it to the contact it was given.
    Request routed = stranger.invite();
    // The same stranger is let in this time because the request URI is the contact that the
    // endpoint registered.
    routed.uri = must(endpoint->registered_contact_uri());
    stranger.send(routed);
    co_await stranger.expect_response(100);
    const auto dialog = must(must(co_await endpoint->next_incoming_call()).accept("v=0\r\n"));
    const Response ok = co_await stranger.expect_response(200);
    // The Contact of the 200 has no line parameter. The ACK and the BYE below go to that Contact
    // and are taken all the same, because they belong to a dialog the endpoint knows.
    EXPECT_FALSE(find_parameter(must(ok.headers.read<NameAddr>("Contact")).uri.parameters(), "line"));
    Dialog theirs = must(dialog_from_uac_response(routed, ok, must(Uri::parse("sip:bob@127.0.0.2"))));
    stranger.send(build_ack(theirs, 1));
    co_await ask(stranger, build_in_dialog_request(theirs, "BYE", 2), 200);
    EXPECT_EQ(dialog->end_reason(), DialogEnd::PeerBye);
    co_await provider.stop();
    co_await stranger.stop();
}

SIMULATED_TEST(Endpoint, AnswersAnInviteThatIsDroppedOrOutlivedByItsEndpoint) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    const Request dropped = peer.invite();
    peer.send(dropped);
    co_await peer.expect_response(100);
    // The returned call is destroyed at the end of this statement without an answer. The caller
    // must not be left waiting, so letting go of it sends 500.
    co_await endpoint->next_incoming_call();
    co_await expect_final(peer, dropped, 500);

    peer.send(peer.invite());
    co_await peer.expect_response(100);
    co_await endpoint->shut_down();
    co_await peer.expect_response(487);
    // The call that was waiting at shutdown is still handed out, but it has had its 487 and can no
    // longer be accepted.
    EXPECT_FALSE(must(co_await endpoint->next_incoming_call()).accept("v=0\r\n"));
    co_await peer.stop();
}

SIMULATED_TEST(Endpoint, ACancelThatOvertakesTheTakingOfItsCallIsKept) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    const Request invite = peer.invite();
    peer.send(invite);
    co_await peer.expect_response(100);
    co_await ask(peer, must(build_cancel(invite)), 200);
    const Response terminated = co_await expect_final(peer, invite, 487);

    // The cancelled call stays in the queue, and whoever takes it learns of the end from its
    // token.
    const IncomingCall call = must(co_await endpoint->next_incoming_call());
    EXPECT_TRUE(call.cancelled().requested());
    // The 487 went out before the call was taken, yet it has the tag that the call reports, so the
    // tag is settled by then.
    EXPECT_EQ(to_tag(terminated), call.local_tag());
    EXPECT_THAT(error_of(call.accept("v=0\r\n")), HasSubstr("cancelled"));
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    co_await peer.stop();
}

SIMULATED_TEST(Endpoint, AByeBeforeTheAnswerEndsTheRinging) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    const Request invite = peer.invite();
    peer.send(invite);
    co_await peer.expect_response(100);
    const IncomingCall call = must(co_await endpoint->next_incoming_call());
    const auto bye = [&](std::string tag) {
        // The endpoint has sent only a 100, which sets up no dialog. This 180 is made up locally
        // to get a dialog with the wanted tag, and it is never sent.
        const Response ringing = must(build_response(invite, 180, tag, invite.uri));
        return build_in_dialog_request(must(dialog_from_uac_response(invite, ringing, invite.uri)), method::bye, 2);
    };
    // A tag that is not the call's own makes this a BYE for some other dialog. It is answered 200
    // like any unknown one, and the call rings on.
    co_await ask(peer, bye(new_local_tag()), 200);
    EXPECT_FALSE(call.cancelled().requested());

    co_await ask(peer, bye(call.local_tag()), 200);
    co_await expect_final(peer, invite, 487);
    EXPECT_TRUE(call.cancelled().requested());
    co_await peer.stop();
}

SIMULATED_TEST(Endpoint, IsBusyWhileTooManyCallsWaitToBeTaken) {
    Peer peer(co_await asio::this_coro::executor);
    const auto endpoint = co_await peer.start();
    // Fills the queue. These 256 calls get their 100 and wait, and the next one is answered 100
    // and then 486.
    for (int i = 0; i < 256; ++i) {
        co_await ask(peer, peer.invite(), 100);
    }
    co_await ask(peer, peer.invite(), 100);
    co_await peer.expect_response(486);

    // Taking one call makes room for one more. The call is kept in a variable because dropping it
    // would send a 500.
    const IncomingCall taken = must(co_await endpoint->next_incoming_call());
    co_await ask(peer, peer.invite(), 100);
    // The wait is short on purpose: the 486 above was not acknowledged, and a longer one would
    // catch its repeat.
    EXPECT_THAT(co_await peer.arrivals_within(1ms), IsEmpty());
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, RepeatsThe2xxUntilItsAckAndNeverRingsTwice) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    // Neither of these stops the repeats of the 200: the INVITE is a copy of the first, and an ACK
    // with CSeq 99 matches no INVITE of this call. The copy also draws no answer of its own, so
    // only the repeats arrive, 500 ms and then another 1000 ms later.
    peer.send(call.invite);
    peer.send(build_ack(call.theirs, 99));
    EXPECT_THAT(co_await peer.arrivals_within(2s), ElementsAre(500, 1500));
    peer.send(call.ack());
    // With the 2 s above this makes 31 s since the answer, just inside the 32 s (64 times 500 ms)
    // of the INVITE's transaction, so the late copy is still recognised. The CANCEL is answered,
    // but it comes too late to end an answered call.
    co_await wait_any(Duration(29s));
    peer.send(call.invite);
    co_await ask(peer, must(build_cancel(call.invite)), 200);
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    EXPECT_FALSE(call.ours->end_token().requested());
    // A second Call-ID makes the BYE malformed, and a refused BYE must leave the call up.
    co_await ask(peer, adding(call.next("BYE"), {{"i", "another@h"}}), 400);
    EXPECT_FALSE(call.ours->end_token().requested());

    co_await ask(peer, call.next("BYE"), 200);
    EXPECT_EQ(call.ours->end_reason(), DialogEnd::PeerBye);
    co_await peer.stop();
    EXPECT_FALSE(co_await call.endpoint->next_incoming_call());
}

/// The same INVITE with a branch of its own.
Request by_another_road(const Peer& peer, const Request& invite) {
    // Call-ID, From tag and CSeq stay the same and only the branch is new, so the endpoint sees a
    // new transaction with an INVITE it already has.
    return replacing(invite,
                     {{"Via", fmt::format("SIP/2.0/UDP {};branch={}", to_string(peer.address()), new_branch())}});
}

// RFC 3261 section 8.2.2.2: a forking proxy may bring one INVITE by two roads. The copy rings nothing for as long as
// the first's transaction lives, whether the first still rings, has been answered or refused, or its call is over;
// the same caller's next INVITE rings.
SIMULATED_TEST(Endpoint, AnswersACopyOfAnInviteByAnotherRoad482AndRingsOnce) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    Answered closed = co_await Answered::on(peer, call.endpoint);
    peer.send(closed.ack());
    closed.ours->close();
    // With the answered and the closed call above, this one and the next give the four states an
    // original can be in: answered, over, refused and still ringing.
    const Request refused = peer.invite();
    co_await ask(peer, refused, 100);
    must(co_await call.endpoint->next_incoming_call()).respond(486);
    co_await expect_final(peer, refused, 486);
    const Request ringing = peer.invite();
    co_await ask(peer, ringing, 100);
    co_await wait_any(Duration(200ms));
    for (const Request& invite : {call.invite, closed.invite, refused, ringing}) {
        const Request copy = by_another_road(peer, invite);
        co_await ask(peer, copy, 100);
        co_await expect_final(peer, copy, 482);
    }
    // Copies would have been queued behind the ringing original. As the next call taken after it
    // is the INVITE with CSeq 2, no copy was queued.
    const IncomingCall rings = must(co_await call.endpoint->next_incoming_call());
    EXPECT_EQ(rings.request(), ringing);
    const Request again = replacing(by_another_road(peer, refused), {{"CSeq", "2 INVITE"}});
    co_await ask(peer, again, 100);
    const IncomingCall rings_again = must(co_await call.endpoint->next_incoming_call());
    EXPECT_EQ(rings_again.request(), again);
    // The stop is requested beforehand, so the call below returns at once when the queue is empty
    // and does not wait for another INVITE.
    const StopSource nothing_more;
    nothing_more.request();
    EXPECT_FALSE(co_await call.endpoint->next_incoming_call(nothing_more.token()));
    co_await peer.stop();
}

// RFC 3261 section 12.2.2: a request below the peer's last CSeq is out of order, and changes nothing; one that equals
// it is not.
SIMULATED_TEST(Dialog, RefusesARequestOfThePeersBelowItsLastCSeq) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    const auto requests = call.ours->subscribe();
    // The first UPDATE sets the mark to 10. The one with 2^31 is malformed and must not raise the
    // mark, or the OPTIONS with 10 at the end would be refused.
    for (const auto& [method, cseq, status] : {std::tuple<std::string, uint32_t, StatusCode>{"UPDATE", 10, 200},
                                               {"UPDATE", uint32_t{1} << 31, 400},
                                               {"UPDATE", 5, 500},
                                               {"INFO", 9, 500},
                                               {"BYE", 9, 500},
                                               {"OPTIONS", 10, 200}}) {
        call.theirs.local_cseq = cseq - 1;
        co_await ask(peer, call.next(method), status);
    }
    // The INFO with CSeq 9 would have been handed to this subscription if it had been taken;
    // UPDATE and OPTIONS are answered without it.
    EXPECT_FALSE(requests.try_next());
    EXPECT_FALSE(call.ours->end_token().requested());
    call.theirs.local_cseq = 10;
    co_await ask(peer, call.next("BYE"), 200);
    EXPECT_EQ(call.ours->end_reason(), DialogEnd::PeerBye);
    co_await peer.stop();
}

// The end of each call is its own course and is logged each time; a BYE again in a dialog that has ended is the far
// end's to repeat as often as it likes.
SIMULATED_TEST(Dialog, LogsThePeersByeForEachCallAndItsRepeatsOnceAMinute) {
    const LogCapture log;
    Peer peer(co_await asio::this_coro::executor);
    Answered first = co_await Answered::by(peer);
    Answered second = co_await Answered::on(peer, first.endpoint);
    for (Answered* call : {&first, &second}) {
        peer.send(call->ack());
    }
    // The first BYE ends the call and the other 99 are repeats, each with a higher CSeq and so a
    // request of its own.
    for (int i = 0; i < 100; ++i) {
        co_await ask(peer, first.next("BYE"), 200);
    }
    co_await ask(peer, second.next("BYE"), 200);
    EXPECT_EQ(second.ours->end_reason(), DialogEnd::PeerBye);
    // One line for the end of each call, which makes two, and one for the first repeat. The other
    // 98 repeats are counted and show up as not_logged=98 once a minute has passed.
    EXPECT_EQ(log.count("peer BYE — firing call termination"), 3);
    const std::string first_id = "dialog_id=" + excerpt(diagnostic(first.ours->id()));
    EXPECT_THAT(log.text(), AllOf(HasSubstr("info peer BYE — firing call termination " + first_id + "\n"),
                                  HasSubstr(first_id + " not_logged=0\n")));
    co_await wait_any(Duration(1min));
    co_await ask(peer, first.next("BYE"), 200);
    EXPECT_THAT(log.text(), HasSubstr(first_id + " not_logged=98\n"));
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, HangsUpWhenNoAckComesEvenIfItsHolderThenLetsGo) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    // The gaps double from 500 ms to 4 s and then stay there. The last repeat is at 31.5 s, and
    // the call is given up between 31.9 s and 32.9 s.
    EXPECT_THAT(co_await peer.arrivals_within(31900ms),
                ElementsAre(500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500));
    co_await wait_any(call.ours->end_token(), Duration(1s));
    EXPECT_EQ(call.ours->end_reason(), DialogEnd::NoAck);
    // The test lets go of its handle before the BYE is seen, so sending it must not depend on the
    // holder.
    call.ours.reset();
    peer.reply(co_await peer.expect_request("BYE"), 200);
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, OurByeDoesNotOvertakeALost2xx) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    TaskGroup tasks(co_await asio::this_coro::executor);
    start_request(tasks, *call.ours, "BYE");
    // The BYE has been asked for, but what arrives first is the repeated 200. The BYE leaves only
    // after the ACK.
    co_await peer.expect_response(200);
    peer.send(call.ack());
    peer.reply(co_await peer.expect_request("BYE"), 200);
    co_await tasks.join();
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, KeepsRequestsUntilTheCallListensAndRefusesThemAfterwards) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    const Request reinvite = call.next("INVITE");
    // Built now, while the re-INVITE's CSeq is the last one used; after the INFO and the REFER it
    // would have the wrong number.
    const Request ack = call.ack();
    peer.send(reinvite);
    peer.send(call.next("INFO"));
    peer.send(call.next("REFER"));
    // Nobody listens yet, so the three requests are kept without an answer, not even a 100 for the
    // re-INVITE.
    EXPECT_THAT(co_await peer.arrivals_within(1s), IsEmpty());
    {
        // The inner scope ends the subscription while the REFER is still queued, and that is what
        // gets it the 481 below.
        const DialogSubscription requests = call.ours->subscribe();
        must(co_await requests.next()).answer(200, {}, Body{"v=0\r\n", sdp_content_type});
        const Response ok = co_await peer.expect_response(200);
        EXPECT_EQ(must(ok.headers.read<NameAddr>("Contact")).uri, must(call.endpoint->contact_uri()));
        // The 200 to a re-INVITE is repeated unchanged until its ACK, like that of the first
        // INVITE.
        EXPECT_EQ(co_await peer.expect_response(200), ok);
        peer.send(ack);

        // Takes the INFO and drops it unanswered, which sends 500.
        co_await requests.next();
        co_await peer.expect_response(500);
    }
    co_await peer.expect_response(481);
    co_await ask(peer, call.next("NOTIFY"), 481);

    // An UPDATE goes to this handler and needs no subscription, so it still gets 200 when other
    // requests get 481.
    call.ours->on_update([](const Request&) { return UpdateAnswer{status::ok, {{"Session-Expires", "90"}}}; });
    EXPECT_EQ((co_await ask(peer, call.next("UPDATE"), 200)).headers.get("Session-Expires"), "90");
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    co_await peer.stop();
}

// Owns the subscription, so the dialog has a listener for as long as this task runs. The loop ends
// when next() has nothing more to give, which lets the join after peer.stop() finish.
Task<> answer_all(DialogSubscription requests) {
    while (auto request = co_await requests.next()) {
        request->answer(200);
    }
}

SIMULATED_TEST(Dialog, ThatIsNotListeningHoldsUpNothingAndOneThatIsTakesAnyBurst) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    const auto burst = [&](int count) {
        for (int i = 0; i < count; ++i) {
            peer.send(call.next("INFO"));
        }
    };
    // Sixteen requests are kept for a later listener, and the seventeenth is refused with 500. The
    // OPTIONS after it needs no listener and is answered although the queue is full.
    burst(17);
    co_await peer.expect_response(500);
    co_await ask(peer, call.next("OPTIONS"), 200);

    TaskGroup tasks(co_await asio::this_coro::executor);
    tasks.spawn("listener", answer_all(call.ours->subscribe()));
    // The sixteen that were kept are answered as soon as someone listens.
    EXPECT_THAT(co_await peer.arrivals_within(1ms), SizeIs(16));
    // Four times what is kept without a listener, and yet none is refused, because the listener is
    // there to take them.
    burst(64);
    for (int i = 0; i < 64; ++i) {
        co_await peer.expect_response(200);
    }
    co_await peer.stop();
    co_await tasks.join();
}

SIMULATED_TEST(Dialog, FollowsThePeerToANewContact) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    // Changes the Contact of the peer's next request. The UPDATE brings it to the endpoint, whose
    // re-INVITE must then go to the new address.
    call.theirs.local_contact = must(Uri::parse("sip:moved@127.0.0.1"));
    co_await ask(peer, call.next("UPDATE"), 200);

    TaskGroup tasks(co_await asio::this_coro::executor);
    start_request(tasks, *call.ours, "INVITE");
    const Request reinvite = co_await peer.expect_request("INVITE");
    EXPECT_EQ(reinvite.uri.user(), "moved");
    peer.send(must(build_response(reinvite, 200, {}, must(Uri::parse("sip:again@127.0.0.1")))));
    // The 200 moved the target once more, and its ACK must already follow.
    EXPECT_EQ((co_await peer.expect_request("ACK")).uri.user(), "again");
    co_await tasks.join();
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, GivesAStrangerNoDigest) {
    const Executor executor = co_await asio::this_coro::executor;
    Peer peer(executor);
    const auto endpoint = co_await peer.start();
    // A bare transport, so that the test writes the answers itself. It is let in by the registered
    // contact, as a stranger's INVITE is in the provider test.
    auto stranger = must(UdpTransport::bind(executor, {asio::ip::make_address("127.0.0.2"), 0}));
    Request invite = peer.invite();
    invite.uri = must(endpoint->registered_contact_uri());
    must(stranger.send(invite, endpoint->local_address()));
    const auto dialog = must(must(co_await endpoint->next_incoming_call()).accept("v=0\r\n"));

    TaskGroup tasks(executor);
    const auto bye = start_request(tasks, *dialog, "BYE");
    // Starts as a Response so that the loop runs at least once. The 200 is not acknowledged here,
    // so its repeats come in before the BYE and are skipped.
    Message received = Response{};
    while (std::holds_alternative<Response>(received)) {
        received = must(co_await stranger.receive()).message;
    }
    Response challenge = must(build_response(std::get<Request>(received), 407));
    challenge.headers.add("Proxy-Authenticate", "Digest realm=example.test, nonce=n");
    must(stranger.send(challenge, endpoint->local_address()));
    // The challenge is handed to the caller as the final answer. The CSeq still at 1 shows that no
    // second BYE with credentials was built.
    EXPECT_EQ(must(co_await bye.take()).value().status, 407);
    EXPECT_EQ(dialog->dialog().local_cseq, 1);
    co_await tasks.join();
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, AnswersAChallengeOnceWithTheNextCSeq) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    TaskGroup tasks(co_await asio::this_coro::executor);
    const Headers challenge{{"Proxy-Authenticate", "Digest realm=r, nonce=n"}};
    // Both are asked for at once, and the BYE waits until the re-INVITE is done. The CSeq numbers
    // run through both: 1 and 2 for the re-INVITE and its authorized repeat, 3 and 4 for the BYE.
    const auto reinvite = start_request(tasks, *call.ours, "INVITE");
    const auto bye = start_request(tasks, *call.ours, "BYE");

    peer.reply(co_await peer.expect_request("INVITE"), 407, challenge);
    co_await peer.expect_request("ACK");
    const Request authorized = co_await peer.expect_request("INVITE");
    EXPECT_TRUE(authorized.headers.get("Proxy-Authorization"));
    peer.reply(authorized, 200);
    EXPECT_EQ((co_await peer.expect_request("ACK")).headers.get("CSeq"), "2 ACK");
    EXPECT_EQ(must(co_await reinvite.take()).value().status, 200);

    // The second 407 is not answered with a third attempt but returned, so a peer that keeps
    // challenging cannot cause a loop.
    for (const uint32_t cseq : {3U, 4U}) {
        const Request request = co_await peer.expect_request("BYE");
        EXPECT_EQ(request_cseq_number(request), cseq);
        peer.reply(request, 407, challenge);
    }
    EXPECT_EQ(must(co_await bye.take()).value().status, 407);
    co_await tasks.join();
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, AReInviteThatOnlyGetsA100DoesNotBlockTheByeForEver) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    TaskGroup tasks(co_await asio::this_coro::executor);
    const auto reinvite = start_request(tasks, *call.ours, "INVITE");
    // Sent through request() and so in turn, unlike bye(): it leaves only after the re-INVITE has
    // been given up and cancelled.
    start_request(tasks, *call.ours, "BYE");
    peer.reply(co_await peer.expect_request("INVITE"), 100);
    co_await peer.expect_request("CANCEL");
    peer.reply(co_await peer.expect_request("BYE"), 200);
    // The re-INVITE ends without a response, as a 100 is not a final answer.
    EXPECT_FALSE(must(co_await reinvite.take()));
    co_await tasks.join();
    co_await peer.stop();
}

// RFC 3261 section 15: a hang-up does not wait behind a re-INVITE that the peer leaves unanswered, and ends it and
// whatever waits its turn.
SIMULATED_TEST(Dialog, OurByeLeavesAtOnceBehindAnUnansweredReInvite) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    TaskGroup tasks(co_await asio::this_coro::executor);
    const auto reinvite = start_request(tasks, *call.ours, "INVITE");
    const auto queued = start_request(tasks, *call.ours, "INFO");
    const Request invite = co_await peer.expect_request("INVITE");
    peer.reply(invite, 100);
    co_await sleep_for(5s, {});

    const OneShot<bool> hung_up;
    // Holds its own share of the dialog and takes the slot by value, so the coroutine depends on
    // no local of the test.
    const auto hang_up = [](std::shared_ptr<LiveDialog> dialog, OneShot<bool> outcome) -> Task<> {
        outcome.send(co_await dialog->bye());
    };
    tasks.spawn("BYE", hang_up(call.ours, hung_up));
    const Instant asked = now();
    const Request bye = co_await peer.expect_request("BYE");
    // The simulated clock has not moved, so the BYE left without any wait. Its CSeq of 2 shows
    // that the queued INFO had not used up a number.
    EXPECT_EQ(now(), asked);
    EXPECT_EQ(bye.headers.get("CSeq"), "2 BYE");
    EXPECT_EQ(must(co_await reinvite.take()), std::unexpected(NoResponse::CallEnded));
    EXPECT_EQ(must(co_await queued.take()), std::unexpected(NoResponse::CallEnded));
    peer.reply(bye, 200);
    EXPECT_TRUE(must(co_await hung_up.take()));

    // An answer that still comes is acknowledged, and nothing else follows: no CANCEL, no INFO.
    peer.reply(invite, 200);
    EXPECT_EQ((co_await peer.expect_request("ACK")).headers.get("CSeq"), "1 ACK");
    EXPECT_THAT(co_await peer.arrivals_within(1min), IsEmpty());
    co_await tasks.join();
    co_await peer.stop();
}

SIMULATED_TEST(Dialog, AcknowledgesAnAnswerThatCrossesTheCancelOfItsReInvite) {
    Peer peer(co_await asio::this_coro::executor);
    Answered call = co_await Answered::by(peer);
    peer.send(call.ack());
    TaskGroup tasks(co_await asio::this_coro::executor);
    start_request(tasks, *call.ours, "INVITE");
    const Request reinvite = co_await peer.expect_request("INVITE");
    peer.reply(reinvite, 100);
    peer.reply(co_await peer.expect_request("CANCEL"), 200);
    // The 200 to the CANCEL does not end the re-INVITE. If the peer had already accepted it, this
    // 200 still needs an ACK, or the peer would go on repeating it.
    peer.reply(reinvite, 200);
    EXPECT_EQ((co_await peer.expect_request("ACK")).headers.get("CSeq"), "1 ACK");
    co_await tasks.join();
    co_await peer.stop();
}

} // namespace
} // namespace tarnvel::sip
