/*
 * Gives a new INVITE its answer: ringing, a 200 OK that makes a `SipCall`, or a refusal. Both ways
 * of accepting bind the RTP socket first, because its port goes into the description, then settle
 * the session timer and send the 200, which yields the dialog. With an offer in the INVITE the
 * call is complete at that point; without one, our 200 carries the offer and the call is made only
 * when the ACK brings the answer.
 */
#include "sip/callee.h"

#include "base/log.h"
#include "sip/endpoint.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::callee"};

} // namespace

// Borrows the INVITE instead of consuming it, so that the same one can still be accepted or
// rejected afterwards.
Result<> ring(const IncomingCall& incoming) {
    if (!incoming.respond(status::ringing)) {
        return fail("engine stopped before 180 Ringing was sent");
    }
    logger.debug("sent 180 Ringing");
    return {};
}

Task<Result<std::shared_ptr<SipCall>, DelayedAcceptError>>
accept_delayed_offer(IncomingCall incoming, Executor media_executor, StopToken abandon) {
    // For failures up to the sending of the 200: both flags of the error stay false, since the
    // caller was not answered.
    const auto failed = [](const Error& error) { return fail(DelayedAcceptError{error.message()}); };
    auto socket = RtpSocket::bind(media_executor);
    if (!socket) {
        co_return failed(socket.error());
    }
    const auto local_ip = incoming.endpoint()->local_ip();
    const uint16_t rtp_port = (*socket)->local_address().port();
    logger.info("bound RTP socket for inbound call without an offer",
                {{"local_ip", local_ip.to_string()}, {"rtp_port", rtp_port}});
    const std::string offer = build_sdp(local_ip, rtp_port, std::nullopt, MediaDirection::SendRecv, 0);
    logger.debug("SDP offer:\n" + offer);

    const auto [session_timer, headers] =
        answer_session_timer(incoming.request().headers, incoming.endpoint()->throttled_log());
    const auto accepted = incoming.accept(offer, headers);
    if (!accepted) {
        co_return failed(accepted.error());
    }
    const auto& dialog = *accepted;
    logger.info("sent 200 OK with SDP offer");
    const OneShot<std::string> ack;
    // There is no `co_await` between `accept` and this line, so on the endpoint's strand no ACK
    // can be handled before the handler is set. The lambda owns a copy of `ack` and so may outlive
    // this coroutine, and the body is copied because it comes as a mere view.
    dialog->on_ack([ack](std::string_view body) { ack.send(std::string(body)); });
    co_await wait_any(ack.ready(), dialog->end_token(), dialog->endpoint()->stopped(), abandon);
    // What counts is whether an ACK came, not what woke us: if it arrived together with `abandon`,
    // the call is still given.
    const auto body = ack.try_take();
    if (!body) {
        // The 200 has already set up the call at the peer, so giving up takes a BYE; it is not
        // waited for.
        if (abandon.requested()) {
            dialog->bye_unwaited();
        }
        const bool hung_up = dialog->end_reason() == DialogEnd::PeerBye;
        const bool unacknowledged = dialog->end_reason() == DialogEnd::NoAck;
        // A stopped endpoint alone matches neither reason nor `abandon`: it gives the last text
        // with both flags false. A missing ACK sets both flags, the peer's BYE only the first.
        co_return fail(DelayedAcceptError{hung_up          ? "the caller hung up before it acknowledged our answer"
                                          : unacknowledged ? "the caller never acknowledged our answer"
                                                           : "the call ended before the caller acknowledged our answer",
                                          hung_up || unacknowledged || abandon.requested(), unacknowledged});
    }
    auto answer = parse_sdp_answer(*body);
    // A description that parses but shares no codec is turned into an error here, so that it ends
    // in the same BYE as one that does not parse.
    if (answer && !answer->codec) {
        answer = fail("it shares no codec with our offer (first payload type {})", answer->first_payload_type);
    }
    if (!answer) {
        dialog->bye_unwaited();
        co_return fail(DelayedAcceptError{
            fmt::format("the caller's ACK brought no usable answer to our offer: {}", answer.error())});
    }
    logger.info("ACK brought the SDP answer", {{"remote_addr", answer->connection_address.to_string()},
                                               {"remote_port", answer->audio_port},
                                               {"codec", diagnostic(answer->codec)}});
    co_return std::make_shared<SipCall>(
        CallSide::Callee, dialog, MediaSession(local_ip, std::move(*socket), offer, std::move(*answer)), session_timer);
}

Result<std::shared_ptr<SipCall>> accept_invite(IncomingCall incoming, const Executor& media_executor) {
    if (!incoming.offer()) {
        return fail("an INVITE without an offer is answered with ours");
    }
    RemoteSdp offer = *incoming.offer();
    // Opus wins wherever it stands in the offer, under the payload type the caller gave it: with
    // types 0 and 111, where 111 is Opus, the codec becomes Opus at 111.
    if (offer.opus_payload_type) {
        offer.codec = NegotiatedCodec::opus(*offer.opus_payload_type);
    }
    if (!offer.codec) {
        incoming.respond(status::not_acceptable_here);
        return fail("no supported codec in the offer (first payload type {}); answered 488", offer.first_payload_type);
    }

    // Bound after the codec check, so that an offer answered 488 takes no port.
    TRY_ASSIGN(auto socket, RtpSocket::bind(media_executor));
    const auto local_ip = incoming.endpoint()->local_ip();
    const uint16_t rtp_port = socket->local_address().port();
    logger.info("bound RTP socket for inbound call",
                {{"local_ip", local_ip.to_string()}, {"rtp_port", rtp_port}, {"codec", offer.codec->diagnostic()}});
    // Codec, direction and layout are drawn from the caller's offer here, whereas
    // `accept_delayed_offer` describes what we propose ourselves.
    const std::string answer = build_sdp(local_ip, rtp_port, answer_media_for(offer),
                                         answer_direction(offer.direction, MediaDirection::SendRecv), 0, offer.layout);
    logger.debug("SDP answer:\n" + answer);

    // The headers tell the caller what `session_timer` tells our call; both come from one step so
    // that the two sides agree.
    const auto [session_timer, headers] =
        answer_session_timer(incoming.request().headers, incoming.endpoint()->throttled_log());
    TRY_ASSIGN(auto dialog, incoming.accept(answer, headers));
    logger.info("sent 200 OK with SDP answer");
    return std::make_shared<SipCall>(CallSide::Callee, std::move(dialog),
                                     MediaSession(local_ip, std::move(socket), answer, std::move(offer)),
                                     session_timer);
}

Result<> reject_invite(IncomingCall incoming, StatusCode status) {
    // Checked before anything is sent: 180 or 200 gives an error and no response, while 302 or 486
    // goes out.
    if (is_provisional(status) || is_success(status)) {
        return fail("reject() got a non-failure status {}", status_text(status));
    }
    if (!incoming.respond(status)) {
        return fail("engine stopped before the reject was sent");
    }
    logger.info("rejected inbound INVITE", {{"status", status_text(status)}});
    return {};
}

} // namespace tarnvel::sip
