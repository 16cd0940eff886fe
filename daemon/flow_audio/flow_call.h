#pragma once

#include "daemon/call_audio/call_audio.h"
#include "daemon/call_audio/call_signalling.h"
#include "daemon/events/event_bus.h"
#include "daemon/flow/armed_line.h"
#include "daemon/flow_audio/handoff.h"

namespace tarnvel::daemon {

struct FlowCallSetup {
    CallId call_id;
    AccountId account_id;
    /// Events name it by its definition's id and name.
    RunnableFlow flow;
    EventBus events;
};

/// What a run leaves to be done with its call. With neither, the call is to be hung up, unless that has happened.
struct FlowEnd {
    /// The owner has picked up or taken over: the call goes on.
    bool with_owner = false;
    /// The far end has accepted the flow's transfer.
    std::optional<PendingTransfer> transfer;
};

/// A connected call that a flow has answered: its sound, which needs no device and is always recorded, and the one
/// run of its flow. Used on the control strand; the sound runs on the strand of the call's RTP socket.
class FlowCall {
public:
    /// Starts the sound at once. The signalling outlives the run. After an error, which has been logged, nothing
    /// runs and hanging up is left to the caller.
    static Result<std::unique_ptr<FlowCall>> start(FlowCallSetup setup, const CallSignalling& signalling);

    /// Waits briefly for the caller's sound, then runs the flow until it ends, the owner takes the call, the network
    /// ends it or the stop is requested. A message that either of the last two cuts short counts as left.
    ///
    /// Publishes the flow's progress and its rings as they happen, and its steps before it returns.
    Task<FlowEnd> run(StopToken stop);

    Handoff& handoff() { return handoff_; }
    /// For mute and hold. Once its `stop` has returned the recorder is complete.
    CallAudio& audio() { return audio_; }
    const std::shared_ptr<CallRecorder>& recorder() const { return recorder_; }

    /// Awaited after the run. Stops the sound, frees the owner's devices, and waits for the end of a BYE or REFER
    /// that the run has left unanswered.
    Task<> stop() const;

private:
    friend class FlowCallHost;

    static constexpr size_t digit_capacity = 2;

    FlowCall(FlowCallSetup setup, const CallSignalling& signalling, CallCodec codec);
    CallAudioOptions audio_options() const;

    const FlowCallSetup setup_;
    const CallSignalling& signalling_;
    const std::shared_ptr<CallRecorder> recorder_;
    const Queue<sip::DtmfDigit> digits_{digit_capacity};
    const Flag first_packet_;
    const std::shared_ptr<FlowAudioSource> source_ = std::make_shared<FlowAudioSource>();
    Handoff handoff_;
    CallAudio audio_;
    std::optional<TaskGroup> requests_;
};

} // namespace tarnvel::daemon
