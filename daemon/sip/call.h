#pragma once

#include "base/async/mutex.h"
#include "daemon/call_audio/call_audio.h"
#include "daemon/call_audio/call_signalling.h"
#include "daemon/sip/services.h"
#include "sip/incoming_call.h"

namespace tarnvel::daemon {

class FlowCall;
struct RunnableFlow;

/// The settings that a call is answered or dialled with.
struct CallSetup {
    AudioSettings audio;
    bool record = true;
    CallAsrConfig asr;
};

/// Why a call that does not ring can be neither answered nor rejected.
std::unexpected<Error> no_pending_invite(const CallId& id);

/// One call, from its announcement to its stored recording. Lives on the control strand.
///
/// Anyone may decide that the call is over, by `end`, and the first to do so gives the reason. Only `run` carries
/// that out. So a call is announced once, turns active at most once and ends exactly once, whoever wins a race.
/// Whoever waits on an operation holds the call by its `shared_ptr`.
class Call {
public:
    Call(SipServices services, AccountId account_id, const Executor& control, StopToken line_stop);
    ~Call();

    /// The call's life, from one of the two beginnings below until it is stored.
    Task<> run(Task<> beginning);
    /// Follows `run`, and waits for the far end's last answers. Nothing of the call is left afterwards.
    Task<> linger();
    /// Rings, and lets the line's flow answer or leaves the call to the user.
    Task<> handle_inbound_invite(sip::IncomingCall incoming);
    /// Follows `announce_outbound`.
    Task<> run_outbound_dial(std::shared_ptr<sip::SipEndpoint> endpoint, sip::Uri target, CallSetup setup);
    void announce_outbound(const sip::Uri& target);

    const CallId& id() const { return id_; }
    const AccountId& account_id() const { return account_id_; }
    bool is_ending() const { return ending_.requested(); }
    /// A call whose far end hung up while its devices opened is announced active, and has no sound. One whose dialog
    /// is over is not active, even before the call has seen its end.
    bool is_active() const {
        return was_active_ && !is_ending() && (audio_ || flow_) && !(signalling_ && signalling_->is_over());
    }

    /// Takes a ringing call, or one that a flow is running.
    Task<Result<>> answer(CallSetup setup);
    /// Refuses a ringing call, or declines a flow's ring.
    Task<Result<>> reject();
    /// At any moment of the call's life. Returns when its end is published and its recording stored.
    Task<Result<>> hang_up();

    /// These need an active call.
    void set_muted(bool muted);
    /// Each fails with `CallEnded` when the call's end took its answer, or kept that from taking effect.
    Task<Result<void, sip::InDialogError>> set_held(bool held);
    Task<Result<DtmfMethod, sip::InDialogError>> send_dtmf(sip::DtmfDigit digit);
    /// Each succeeds when the far end has accepted the REFER. The outcome is published later.
    Task<Result<void, sip::InDialogError>> transfer_to(sip::Uri target);
    Task<Result<void, sip::InDialogError>> transfer_to(std::shared_ptr<Call> consultation);

private:
    // call.cpp: the end of every call, and its sound.
    void end(CallEndReason reason, std::optional<std::string> error = {});
    void end_locally();
    /// For a task without which the call would neither go on nor end.
    Task<> failing_with(Task<> task);
    Task<> wait_for_end();
    void look_for_end();
    Task<> finish();
    Task<> say_goodbye();
    Task<> finalize_recording();
    void connect(std::shared_ptr<sip::SipCall> call);
    /// Opens the devices and starts the sound of a connected call, and announces it answered and active. A far end that
    /// hangs up meanwhile was answered all the same, and the call is announced before its end.
    Task<Result<>> start_audio(CallSetup setup);
    void announce_ringing(Timestamp at);
    /// Without a codec, the call has had no sound.
    void announce_active(Timestamp at, std::optional<sip::NegotiatedCodec> codec = {});
    CallAudio& audio();

    // inbound.cpp
    Task<Result<>> answer_ringing(CallSetup setup);
    /// An INVITE without an offer is taken only once its ACK has answered ours. One that ends before the ACK was
    /// answered all the same, and is announced so, but gives no signalling. `by_user`: not for a flow.
    Task<Result<>> accept(bool by_user);
    /// The call has failed.
    Result<> failed_to_accept(std::string_view why);
    /// Sends the INVITE's final status. If that fails, so has the call, with `failure` before the error's text.
    Result<> refuse(sip::StatusCode status, std::string_view failure);

    // outbound.cpp
    Task<> place_call(std::shared_ptr<sip::SipEndpoint> endpoint, sip::Uri target, CallSetup setup);

    // flow_run.cpp
    Task<> answer_with_flow(RunnableFlow flow);
    Task<> run_flow_call();
    Task<Result<>> take_from_flow(AudioSettings settings);

    // transfer.cpp
    using Referral = Result<PendingTransfer, sip::InDialogError>;
    Task<Result<void, sip::InDialogError>> request_transfer(Task<Referral> refer, std::weak_ptr<Call> consultation);
    Task<> run_transfer(Task<Referral> refer, OneShot<Result<void, sip::InDialogError>> referred,
                        std::weak_ptr<Call> consultation);
    /// Publishes the progress, and ends the call if the transfer completes. Tells whether it did.
    Task<bool> follow_transfer(PendingTransfer transfer);

    const SipServices services_;
    const CallId id_ = Uuid::random();
    const AccountId account_id_;
    const StopToken line_stop_;
    const Executor media_strand_;
    CallDirection direction_ = CallDirection::Inbound;

    /// While the call rings for us.
    std::optional<sip::IncomingCall> incoming_;
    Instant ring_deadline_ = never;
    /// Once it is connected.
    std::optional<CallSignalling> signalling_;
    Notify connected_;
    /// Held while the devices open, so that the end waits for what they start.
    AsyncMutex opening_;
    /// One of these two carries the sound.
    std::unique_ptr<CallAudio> audio_;
    std::unique_ptr<FlowCall> flow_;
    std::shared_ptr<CallRecorder> recorder_;
    std::optional<AsrHandle> asr_;
    bool was_active_ = false;

    StopSource ending_;
    CallEndReason end_reason_ = CallEndReason::Failed;
    std::optional<std::string> end_error_;
    Timestamp ended_at_;
    Flag stored_;

    /// Ends before the call's end is published.
    TaskGroup flow_run_;
    TaskGroup transfers_;
    TaskGroup recognisers_;
    /// What may go on after the end, waiting for the far end's last answers.
    TaskGroup lingering_;
};

} // namespace tarnvel::daemon
