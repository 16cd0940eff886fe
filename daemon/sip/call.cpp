/*
 * Carries one call from its beginning through its end to its stored record. run() awaits the
 * beginning, waits for an end and then cleans up, while commands such as hang_up() and set_held()
 * come in from outside. Whatever ends the call goes through end(), which notes the reason and
 * wakes those who wait on `ending_`. start_audio() and finish() take the same `opening_` lock, so
 * devices are not released while they are being opened. Work that may outlast run(), such as the
 * BYE and slow recognisers, sits in task groups that linger() joins.
 */
#include "daemon/sip/call.h"

#include "base/async/blocking.h"
#include "base/async/runtime.h"
#include "daemon/flow_audio/flow_call.h"
#include "daemon/recording/recording_file.h"

namespace tarnvel::daemon {
namespace {

/// How long the recording waits for the recognisers' last utterances.
constexpr Duration last_words_time = 2s;
/// How long the end waits for a transfer that has succeeded to say so.
constexpr Duration transfer_report_time = 1s;

Task<bool> recording_disclosure_notice(Db db, AccountId account_id) {
    const auto account = co_await db.get_account(account_id);
    if (!account) {
        sip_logger.warn("could not read disclosure setting — skipping notice",
                        {{"account_id", account_id}, {"err", account.error()}});
    }
    // A failed read and an account that no longer exists both give false, and the call goes on
    // without the notice.
    co_return account && *account && (*account)->disclosure_enabled;
}

} // namespace

Call::Call(SipServices services, AccountId account_id, const Executor& control, StopToken line_stop)
    : services_(std::move(services)),
      account_id_(account_id),
      line_stop_(std::move(line_stop)),
      media_strand_(make_media_strand(control)),
      flow_run_(control),
      transfers_(control),
      recognisers_(control),
      lingering_(control) {}

Call::~Call() = default;

Task<> Call::run(Task<> beginning) {
    // An exception in the beginning is turned into an end with the reason Failed, so the wait
    // returns at once and finish() still runs.
    co_await failing_with(std::move(beginning));
    co_await wait_for_end();
    co_await finish();
}

// The tasks in these groups use the call's members, so its owner must await this before letting
// the call go.
Task<> Call::linger() {
    co_await recognisers_.join();
    co_await transfers_.join();
    co_await lingering_.join();
}

Task<> Call::failing_with(Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
        const Error error = current_exception_error();
        sip_logger.error("call task failed", {{"call_id", id_}, {"err", error}});
        end(CallEndReason::Failed, error.message());
    }
}

void Call::end(CallEndReason reason, std::optional<std::string> error) {
    // The first cause wins: a BYE that arrives after a local hang-up changes neither reason nor
    // time. The fields are filled in before the request, so whoever it wakes finds them complete.
    if (!is_ending()) {
        end_reason_ = reason;
        end_error_ = std::move(error);
        ended_at_ = utc_now();
        ending_.request();
    }
}

void Call::end_locally() {
    // An outbound call without signalling has not been connected yet, so giving it up is a
    // cancellation and not a hang-up.
    if (direction_ == CallDirection::Outbound && !signalling_) {
        end(CallEndReason::CancelledLocal);
        sip_logger.info("cancelled outbound dial", {{"call_id", id_}, {"account_id", account_id_}});
    } else {
        end(CallEndReason::HangupLocal);
        sip_logger.info("ended live call locally", {{"call_id", id_}, {"reason", diagnostic(end_reason_)}});
    }
}

Task<> Call::wait_for_end() {
    while (!is_ending()) {
        // Chosen anew on each round, because connect() changes what there is to watch: a ringing
        // call has its caller's CANCEL, a connected one the end of its dialog, and an outbound
        // dial has neither.
        const StopToken far_end = incoming_ ? incoming_->cancelled() : signalling_ ? signalling_->ended() : StopToken();
        co_await wait_any(ending_, line_stop_, far_end, connected_, incoming_ ? ring_deadline_ : never);
        connected_.consume();
        // The far end's BYE may follow its last NOTIFY at once.
        if (signalling_ && signalling_->ended().requested() && signalling_->transfer_completed()) {
            // Leaves a finished transfer up to 1 s to end the call itself, before look_for_end()
            // names a reason for it.
            co_await wait_any(ending_, transfer_report_time);
        }
        look_for_end();
    }
}

// Finds out why the wait returned, and leaves the call alone if it was only connected. For a
// ringing call the caller's CANCEL is looked at first, since it needs no refusal; the line's stop
// and the ring deadline do, and the three count as missed.
void Call::look_for_end() {
    using enum CallEndReason;
    if (is_ending()) {
        return;
    }
    if (incoming_) {
        if (incoming_->cancelled().requested()) {
            sip_logger.info("caller gave up", {{"call_id", id_}});
            end(Missed);
        } else if (line_stop_.requested() || now() >= ring_deadline_) {
            end(Missed);
            std::ignore =
                refuse(line_stop_.requested() ? sip::status::request_terminated : sip::status::temporarily_unavailable,
                       "reject failed");
        }
    } else if (signalling_ && signalling_->ended().requested()) {
        const bool hung_up = signalling_->end_cause() == CallEndCause::FarEnd;
        // A completed transfer outranks the way the dialog ended. Without one, a far end that hung
        // up gives HangupRemote, and any other cause ConnectionLost.
        end(signalling_->transfer_completed() ? TransferredLocal : hung_up ? HangupRemote : ConnectionLost);
        sip_logger.info("call ended by the far end", {{"call_id", id_}, {"reason", diagnostic(end_reason_)}});
    } else if (line_stop_.requested()) {
        end_locally();
    }
}

Task<> Call::finish() {
    incoming_.reset();
    // Waits for a start_audio() that is still at work, so that its devices are there to be stopped
    // and Active is published before Ended.
    const auto opened = co_await opening_.lock();
    co_await flow_run_.join();
    if (signalling_) {
        // Spawned and not awaited, so that a slow server does not delay the release of the
        // devices.
        lingering_.spawn("BYE", say_goodbye());
    }
    // Whoever hears of the end may place the next call at once, and needs the devices.
    if (flow_ || audio_) {
        co_await audio().stop();
    }
    services_.bus.publish(event::CallStateChanged{
        .id = id_, .state = CallState::Ended, .at = ended_at_, .reason = end_reason_, .error = end_error_});

    if (asr_) {
        recognisers_.spawn("last utterances", asr_->finish_asr_workers());
        // After 2 s the recording is saved without the missing words; linger() still waits for the
        // recognisers.
        co_await wait_any(recognisers_, last_words_time);
    }
    // The recorder is made before the audio opens, so its presence alone does not show that the
    // call became active.
    if (recorder_ && was_active_) {
        co_await finalize_recording();
    }
    co_await services_.db.flush();
    // Set last, because hang_up() waits for it and its caller may then read the call's rows.
    stored_.set();
}

Task<> Call::say_goodbye() {
    if (const auto sent = co_await signalling_->hang_up(); !sent) {
        sip_logger.warn("BYE failed — dialog will time out", {{"call_id", id_}, {"err", sent.error()}});
    }
    // Reached after a failed BYE too: the flow and the signalling are stopped in either case.
    if (flow_) {
        co_await flow_->stop();
    }
    co_await signalling_->stop();
}

Task<> Call::finalize_recording() {
    const auto saved = co_await run_blocking("saving the recording", [this]() -> Result<RecordingArtifact> {
        TRY_ASSIGN(const fs::path directory, recordings_dir());
        return save_recording(directory, *recorder_);
    });
    if (!saved) {
        sip_logger.warn("failed to save recording", {{"call_id", id_}, {"err", saved.error().chain()}});
        co_return;
    }
    if (const auto stored = co_await services_.db.insert_recording(*saved); !stored) {
        sip_logger.warn("failed to persist recording artifact row",
                        {{"call_id", id_}, {"err", stored.error()}, {"path", saved->file_path}});
        co_return;
    }
    // Published only when the row is stored, so that a listener who reads the recordings at once
    // finds it.
    services_.bus.publish_change(DataEntity::Recordings);
    sip_logger.info("recording finalized", {{"call_id", id_}, {"path", saved->file_path}});
}

Task<Result<>> Call::hang_up() {
    Result<> outcome;
    if (!incoming_) {
        end_locally();
    } else if (outcome = refuse(sip::status::request_terminated, "hangup-while-ringing failed"); outcome) {
        end(CallEndReason::HangupLocal);
        sip_logger.info("hung up ringing call (487 Request Terminated)",
                        {{"call_id", id_}, {"account_id", account_id_}});
    }
    co_await wait_any(stored_);
    co_return outcome;
}

void Call::connect(std::shared_ptr<sip::SipCall> call) {
    // Must be in place before the notification, which sends wait_for_end() to look for it.
    signalling_.emplace(std::move(call));
    connected_.notify();
}

Task<Result<>> Call::start_audio(CallSetup setup) try {
    CO_TRY_ASSIGN(const sip::NegotiatedCodec codec, common_codec(signalling_->remote_sdp()));
    const auto opening = co_await opening_.lock();
    const Timestamp connected_at = utc_now();
    const uint32_t rate = codec_rate(codec);
    CallAudioOptions options;
    if (setup.record) {
        // The call and its audio share one recorder: the audio is given it to fill, and
        // finalize_recording() saves it.
        recorder_ = options.recorder = std::make_shared<CallRecorder>(id_, rate);
        options.disclosure_notice = co_await recording_disclosure_notice(services_.db, account_id_);
    }
    asr_ = co_await services_.transcriber.start_asr_workers(id_, std::move(setup.asr), rate);
    if (asr_) {
        options.tap = std::bind_front(&AsrHandle::push_asr_chunk, *asr_);
    }
    // The token lets an end of the call break off the opening.
    auto started = co_await start_call_audio(signalling_->rtp_socket(), signalling_->remote_sdp(),
                                             std::move(setup.audio), std::move(options), ending_.token());
    // Whichever end hung up while the devices opened, the call was answered.
    const bool ended = is_ending() || signalling_->end_cause() == CallEndCause::FarEnd;
    if (started) {
        audio_ = std::move(*started);
    } else if (ended) {
        // Nothing was recorded.
        recorder_.reset();
    } else {
        co_return fail(started.error());
    }
    // Announced under the lock, which the end waits for.
    const Timestamp at = ended ? connected_at : utc_now();
    if (direction_ == CallDirection::Inbound) {
        services_.bus.publish(event::CallAnswered{id_, account_id_, at});
    }
    announce_active(at, codec);
    co_return success;
} catch (...) {
    co_return fail(current_exception_error());
}

void Call::announce_ringing(Timestamp at) {
    services_.bus.publish(event::CallStateChanged{id_, CallState::Ringing, at});
}

void Call::announce_active(Timestamp at, std::optional<sip::NegotiatedCodec> codec) {
    was_active_ = true;
    if (codec) {
        services_.bus.publish(event::CallAudioStarted{id_, codec_kind(*codec), at});
    }
    services_.bus.publish(event::CallStateChanged{id_, CallState::Active, at});
}

// Needs `flow_` or `audio_` to be set, so it must not be called before the audio has started;
// finish() checks both first.
CallAudio& Call::audio() {
    return flow_ ? flow_->audio() : *audio_;
}

void Call::set_muted(bool muted) {
    audio().set_muted(muted);
    sip_logger.info("set call mute", {{"call_id", id_}, {"muted", muted}});
    services_.bus.publish(event::CallMuteChanged{id_, muted});
}

Task<Result<void, sip::InDialogError>> Call::set_held(bool held) {
    // The far end is asked first, and a refusal leaves the local audio and the announced state as
    // they were.
    if (auto signalled = co_await signalling_->set_hold(held); !signalled) {
        sip_logger.warn("hold re-INVITE failed",
                        {{"call_id", id_}, {"held", held}, {"error", signalled.error().message()}});
        co_return signalled;
    }
    // The call may have ended while the re-INVITE was awaited, and its audio with it.
    if (!is_active()) {
        co_return fail(sip::InDialogError{sip::InDialogError::Kind::CallEnded});
    }
    audio().set_held(held);
    sip_logger.info("set call hold (signaled)", {{"call_id", id_}, {"held", held}});
    services_.bus.publish(event::CallHoldChanged{id_, held});
    co_return success;
}

Task<Result<DtmfMethod, sip::InDialogError>> Call::send_dtmf(sip::DtmfDigit digit) {
    // Played before the digit goes out, so the tone does not wait for the network. DtmfSent
    // follows only if the sending succeeds.
    audio().start_sidetone(digit);
    CO_TRY_ASSIGN(const DtmfMethod transport, co_await signalling_->send_dtmf(digit));
    services_.bus.publish(event::DtmfSent{id_, std::string(1, digit.key()), transport});
    co_return transport;
}

} // namespace tarnvel::daemon
