#pragma once

#include "base/async/task_group.h"
#include "daemon/call_audio/transfer.h"
#include "daemon/events/words.h"
#include "sip/call.h"

namespace tarnvel::daemon {

/// How the network ended a call. `SessionEnded` is a session that lapsed, a refresh that failed, or an answer of ours
/// that was never acknowledged, and its BYE has been sent; or a dialog that the far end no longer knows.
BOOST_DEFINE_ENUM_CLASS(CallEndCause, None, FarEnd, SessionEnded)

/// The signalling of a connected call, live or answered by a flow: it answers the far end's requests, keeps the RTP
/// socket pointed where they ask, runs the session timer, and notices the end. Lives on the control strand.
///
/// Make it as soon as the call is connected. An operation that is under way may outlive it.
class CallSignalling {
public:
    explicit CallSignalling(std::shared_ptr<sip::SipCall> call);
    CallSignalling(const CallSignalling&) = delete;
    CallSignalling& operator=(const CallSignalling&) = delete;
    /// Only asks the tasks to end; `stop` waits for them.
    ~CallSignalling();

    /// The codec and the telephone events, for the media loops.
    const sip::RemoteSdp& remote_sdp() const;
    const std::shared_ptr<sip::RtpSocket>& rtp_socket() const;

    /// Fires when the network ends the call, and at `stop`; not at `hang_up`.
    const StopToken& ended() const;
    /// The first cause. `None` while the call is up, and when `stop` came first.
    CallEndCause end_cause() const;
    /// Hung up by either side or ended otherwise, perhaps before `ended` has fired: the requests of ours that were
    /// waiting or under way have failed for that alone.
    bool is_over() const;
    /// A transfer has succeeded. Ask when the call has ended: the far end's BYE may follow its last NOTIFY at once.
    bool transfer_completed() const;

    /// Sends BYE, after any request that is under way, and waits up to 32 s for its answer. It does nothing when the
    /// call has been hung up before, by either side.
    Task<Result<>> hang_up() const;
    /// Only the signalling: silencing the audio is the media's part.
    Task<Result<void, sip::InDialogError>> set_hold(bool on) const;
    /// As telephone events where the far end takes them, else by INFO.
    Task<Result<DtmfMethod, sip::InDialogError>> send_dtmf(sip::DtmfDigit digit) const;

    /// Each succeeds when the REFER is accepted. The call stays up, whatever the outcome.
    Task<Result<PendingTransfer, sip::InDialogError>> transfer_call(sip::Uri target) const;
    Task<Result<PendingTransfer, sip::InDialogError>> transfer_call_to(const CallSignalling& consultation) const;

    /// Forgets the call, without a BYE, and waits for its tasks.
    Task<> stop() const;

private:
    struct State;

    static Task<> in_dialog_loop(std::shared_ptr<State> state);
    static Task<> run_session_timer(std::shared_ptr<State> state);
    static Task<Result<PendingTransfer, sip::InDialogError>>
    follow_transfer(std::shared_ptr<State> state, sip::Uri target, Task<Result<void, sip::InDialogError>> refer);

    std::shared_ptr<State> state_;
    TaskGroup tasks_;
};

} // namespace tarnvel::daemon
