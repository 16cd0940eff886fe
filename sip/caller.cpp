/*
 * Places an outbound call, from binding the RTP socket to a `SipCall` in the caller's role. `dial`
 * drives it: `invite_params` fixes the identifiers, `negotiated_attempt` repeats `attempt` when
 * the server asks for credentials or a longer interval, `confirm` acknowledges the 2xx and opens
 * the dialog, and `usable_answer` reads the peer's description. Failures travel as `DialError`,
 * which carries a status only where a final response refused the call. The order matters after a
 * 2xx: it is acknowledged before its description is judged, so that a bad one can be ended with a
 * BYE.
 */
#include "sip/caller.h"

#include "base/log.h"
#include "sip/endpoint.h"
#include "sip/request_check.h"
#include "sip/stack/identifiers.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::caller"};

template <class T>
using DialResult = Result<T, DialError>;

// For errors with no SIP response behind them, such as a failed bind: the text is kept and the
// status stays empty.
template <class T>
DialResult<T> or_dial_error(Result<T> result) {
    if (!result) {
        return fail(DialError{result.error().message()});
    }
    return std::move(*result);
}

std::unexpected<DialError> rejected(std::string_view why, std::optional<StatusCode> status = {}) {
    return fail(DialError{fmt::format("call rejected: {}", why), status});
}

/// An INVITE transaction that has its final response.
struct Attempt {
    // Kept as it was sent, because both a retry and the ACK are built from it.
    Request invite;
    ClientTransaction transaction;
    Response response;
};

Task<DialResult<Attempt>> attempt(const SipEndpoint& endpoint, Request invite, StopToken cancel) {
    auto transaction = endpoint.ua().request(invite, endpoint.server());
    if (!transaction) {
        co_return fail(DialError{"engine stopped"});
    }
    auto response = co_await transaction->final_response(cancel);
    // An empty response means either a cancel or a timeout, and the token tells which. After a
    // CANCEL the transaction still ends with a final response, so the second wait goes without the
    // token. That is usually a 487, but a 200 that crossed the CANCEL is passed on like any other,
    // and `dial` then gives a live call in spite of the cancel.
    if (!response && cancel.requested()) {
        transaction->cancel();
        response = co_await transaction->final_response();
    }
    if (!response) {
        co_return fail(DialError{"call timed out with no final response"});
    }
    // A response can be present even though the request did not go out, so this is asked before
    // the response is taken for the peer's.
    if (const auto& unsent = transaction->unsent()) {
        co_return fail(DialError{fmt::format("call could not be sent: {}", *unsent)});
    }
    co_return Attempt{std::move(invite), std::move(*transaction), std::move(*response)};
}

/// RFC 4028 section 7.4: the INVITE again, with its credentials, asking for the shortest interval that the 422 allows.
std::optional<Request> with_interval_raised(const Request& invite, const Response& refusal, ThrottledLog& log) {
    const auto least = or_logged(min_se_from_headers(refusal.headers), log);
    const auto asked = or_logged(session_expires_from_headers(invite.headers), log);
    // A retry makes sense only if it asks for more than before: having asked for 1800 s, a Min-SE
    // of 3600 gives a retry with 3600 in both headers, while a Min-SE of 1800 or less, or a
    // missing header on either side, gives none.
    auto again = least && asked && *least > asked->interval_secs ? build_retry(invite) : std::nullopt;
    if (again) {
        // The refresher we asked for is kept; only the interval changes.
        again->headers.replace("Session-Expires", format_session_expires({*least, asked->refresher}));
        again->headers.replace("Min-SE", std::to_string(*least));
    }
    return again;
}

/// Answers one challenge and one 422, but not after the cancel: that would ring a phone for a call which is over.
Task<DialResult<Attempt>> negotiated_attempt(const SipEndpoint& endpoint, Request invite, StopToken cancel) {
    auto last = co_await attempt(endpoint, std::move(invite), cancel);
    bool challenged = false;
    bool interval_raised = false;
    while (last && !cancel.requested()) {
        std::optional<Request> again;
        // `exchange` sets the flag at the first challenge and fails the test at the second, which
        // then matches no branch and ends the loop. Each kind of retry thus happens at most once,
        // in either order, which bounds a call to three INVITEs, for example 407, 422, 200.
        if (last->response.is_challenge() && !std::exchange(challenged, true)) {
            // Built from the last INVITE and not the first, so an interval raised earlier is
            // carried along.
            again = add_digest_auth(last->invite, last->response, endpoint.config().credentials());
        } else if (last->response.status == status::session_interval_too_small &&
                   !std::exchange(interval_raised, true)) {
            again = with_interval_raised(last->invite, last->response, endpoint.throttled_log());
        }
        if (!again) {
            break;
        }
        last = co_await attempt(endpoint, std::move(*again), cancel);
    }
    // Reached by a second challenge, by one we could not answer, and by one that came when the
    // cancel was already requested. Other refusals, a repeated 422 among them, go back as they are
    // for `confirm` to report with their status.
    if (last && last->response.is_challenge()) {
        co_return rejected("authentication failed");
    }
    co_return last;
}

DialResult<std::shared_ptr<LiveDialog>> confirm(SipEndpoint& endpoint, const Attempt& last, Uri contact) {
    if (!last.response.is_success()) {
        return rejected(last.response.status_text(), last.response.status);
    }
    auto dialog = dialog_from_uac_response(last.invite, last.response, std::move(contact));
    if (!dialog) {
        return rejected(last.response.status_text());
    }
    // The ACK of a 2xx must repeat the CSeq number of the INVITE that was answered, hence the
    // number comes from `last.invite` and not from the first try.
    last.transaction.acknowledge(build_ack(*dialog, request_cseq_number(last.invite)));
    return endpoint.open_dialog(std::move(*dialog), endpoint.server());
}

/// One that we cannot take is acknowledged all the same, and hung up. A 2xx without a description has its answer in
/// the first provisional response of its dialog that had one (RFC 3261 section 13.2.1).
DialResult<RemoteSdp> usable_answer(const Attempt& last) {
    const Response& ok = last.response;
    // The tag is needed first because it names the dialog: a forked INVITE can have several early
    // ones, and only the description from the one that answered counts.
    const auto to = ok.headers.read<NameAddr>("To");
    if (!to || !to->tag()) {
        return fail(DialError{fmt::format("answered {} without a To tag", ok.status_text())});
    }
    if (!ok.headers.read<NameAddr>("Contact")) {
        return fail(DialError{fmt::format("answered {} without a Contact", ok.status_text())});
    }
    const auto early = trim_blanks(ok.body).empty() ? last.transaction.early_description(*to->tag()) : std::nullopt;
    // An answer without a common codec is no failure here, unlike in `accept_delayed_offer`:
    // `dial` gives the call with `codec` absent.
    return or_dial_error(parse_sdp_answer(early.value_or(ok.body)));
}

// Runs once for each `dial`, so the retries share one Call-ID and one From tag.
Result<InviteParams> invite_params(const SipEndpoint& endpoint, Uri target, std::string offer) {
    TRY_ASSIGN(Uri local, endpoint.config().address_of_record());
    TRY_ASSIGN(Uri contact, endpoint.contact_uri());
    Headers extra_headers = session_timer_headers({default_session_expires_secs});
    extra_headers.add("Allow", allowed_methods);
    return InviteParams{.target = std::move(target),
                        .local = std::move(local),
                        .contact = std::move(contact),
                        .from_tag = new_local_tag(),
                        .call_id = new_call_id(),
                        .body = std::move(offer),
                        .extra_headers = std::move(extra_headers)};
}

} // namespace

Task<DialResult<std::shared_ptr<SipCall>>> dial(std::shared_ptr<SipEndpoint> endpoint, Uri target,
                                                Executor media_executor, StopToken cancel) {
    CO_TRY_ASSIGN(const auto socket, or_dial_error(RtpSocket::bind(media_executor)));
    const uint16_t rtp_port = socket->local_address().port();
    logger.info("bound RTP socket for outbound dial",
                {{"local_ip", endpoint->local_ip().to_string()}, {"rtp_port", rtp_port}});
    // Stays in this frame until the end: the INVITE gets a copy, and `MediaSession` needs the text
    // again as our own description.
    const std::string offer = build_sdp(endpoint->local_ip(), rtp_port, std::nullopt, MediaDirection::SendRecv, 0);
    logger.debug("SDP offer:\n" + offer);

    CO_TRY_ASSIGN(const InviteParams params, or_dial_error(invite_params(*endpoint, std::move(target), offer)));
    // It must have a name: a temporary would be destroyed at the end of this line, before the
    // first INVITE leaves.
    const SipEndpoint::OutgoingInvite under_way(endpoint, params.call_id, params.from_tag);
    // `negotiated_attempt` only borrows the endpoint; the `shared_ptr` parameter in this frame
    // keeps it alive through the waits.
    CO_TRY_ASSIGN(const Attempt last,
                  co_await negotiated_attempt(*endpoint, build_invite(params, 1, endpoint->local_address()), cancel));
    CO_TRY_ASSIGN(const auto dialog, confirm(*endpoint, last, params.contact));

    const auto answer = usable_answer(last);
    if (!answer) {
        // The result of the BYE is dropped, since the caller needs to know why the answer was
        // unusable, not how the hang-up went.
        co_await dialog->bye();
        co_return fail(answer.error());
    }
    // Taken from the 2xx alone, whatever our INVITE asked for; if it grants no timer, the call
    // runs without one.
    const auto session_timer = session_timer_from_answer(last.response.headers, endpoint->throttled_log());
    logger.info("call answered; parsed SDP answer", {{"remote_addr", answer->connection_address.to_string()},
                                                     {"remote_port", answer->audio_port},
                                                     {"payload_type", answer->first_payload_type},
                                                     {"codec", diagnostic(answer->codec)},
                                                     {"session_timer", diagnostic(session_timer)}});
    co_return std::make_shared<SipCall>(CallSide::Caller, dialog,
                                        MediaSession(endpoint->local_ip(), socket, offer, *answer), session_timer);
}

} // namespace tarnvel::sip
