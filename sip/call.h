#pragma once

#include "base/async/notify.h"
#include "sip/dtmf_info.h"
#include "sip/live_dialog.h"
#include "sip/media_session.h"
#include "sip/rtp/dtmf.h"
#include "sip/session_timer.h"

namespace tarnvel::sip {

BOOST_DEFINE_ENUM_CLASS(DtmfMethod, Rfc4733, Info)

enum class CallSide { Caller, Callee };

/// RFC 3261 section 14.1: how long to wait before trying again a re-INVITE answered 491. The side that made the
/// Call-ID waits longer, so the two do not cross again.
Duration wait_after_crossing(CallSide side);

/// An established call, from `dial` or `accept_invite`. Used and dropped on its endpoint's strand; only its RTP
/// socket is for other threads. Its requests leave one at a time, each when the one before has its final response,
/// and an operation that is under way keeps the call alive. Dropping it sends no BYE.
class SipCall : public std::enable_shared_from_this<SipCall> {
public:
    SipCall(CallSide side, std::shared_ptr<LiveDialog> dialog, MediaSession media,
            std::optional<SessionTimer> session_timer);
    SipCall(const SipCall&) = delete;
    SipCall& operator=(const SipCall&) = delete;
    ~SipCall() { close(); }

    CallSide side() const { return side_; }
    DialogId dialog_id() const { return dialog_->id(); }
    const Uri& remote_target() const { return dialog_->dialog().remote_target; }
    const std::shared_ptr<SipEndpoint>& endpoint() const { return dialog_->endpoint(); }

    /// The peer's first description. Its `codec` is the call's, and may be absent on a call that we placed.
    const RemoteSdp& remote_sdp() const { return media_.remote(); }
    /// Its destination follows the peer's later descriptions.
    const std::shared_ptr<RtpSocket>& rtp_socket() const { return media_.socket(); }
    /// Whether we hold the peer.
    bool on_hold() const { return media_.on_hold(); }

    /// As the last refresh left it. A call that began without one never has one.
    const std::optional<SessionTimer>& session_timer() const { return session_timer_; }
    /// Raised by each re-INVITE and UPDATE that succeeds, whoever sent it.
    const Notify& session_refreshed() const { return session_refreshed_; }

    /// Fires at the peer's BYE, when our 2xx got no ACK, and at `close`; not at a BYE of ours.
    const StopToken& end_token() const { return dialog_->end_token(); }
    std::optional<DialogEnd> end_reason() const { return dialog_->end_reason(); }
    /// The endpoint forgets the call. Sends no BYE.
    void close() { dialog_->close(); }
    /// Hung up by either side, or ended in any other way: no request of ours is sent any more, and those that were
    /// waiting have failed.
    bool is_over() const { return dialog_->is_over(); }

    /// Once for each call.
    DialogSubscription subscribe_dialog_requests() { return dialog_->subscribe(); }
    /// Answers 200 with our description and the session timer's headers; else 488 when the offer cannot be followed,
    /// or as the dialog refuses an offer that crosses another (`LiveDialog::refusal_of_offer`).
    Result<> answer_reinvite(InDialogRequest& reinvite);

    /// Sends BYE and waits for its answer. It does nothing when the call has been hung up before, by either side.
    Task<Result<>> hang_up();
    /// The same, without a line in the log.
    Task<Result<>> send_bye();

    /// A 491 is tried again once, after `wait_after_crossing`.
    Task<Result<void, InDialogError>> set_hold(bool on);
    /// Offers the session as it is, to refresh its timer. Gives the final response, if one came.
    Task<DialogResponse> refresh_session();

    /// Each succeeds when the REFER is accepted; the outcome comes in NOTIFYs.
    Task<Result<void, InDialogError>> blind_transfer(Uri target);
    Task<Result<void, InDialogError>> attended_transfer(Uri target, DialogId consultation);

    /// As telephone events where the peer takes them, else by INFO.
    Task<Result<DtmfMethod, InDialogError>> send_dtmf(DtmfDigit digit);

private:
    Task<DialogResponse> reinvite(const AsyncMutex::Guard& turn, Headers headers, std::string offer);
    Task<Result<void, InDialogError>> refer(Header refer_to);
    void follow_timer_of_answer(const Headers& answer);
    UpdateAnswer on_update(const Request& update);

    CallSide side_;
    std::shared_ptr<LiveDialog> dialog_;
    MediaSession media_;
    std::optional<SessionTimer> session_timer_;
    Notify session_refreshed_;
    TelephoneEventSender keys_;
};

} // namespace tarnvel::sip
