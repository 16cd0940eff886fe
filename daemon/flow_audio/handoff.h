#pragma once

#include "daemon/events/words.h"
#include "daemon/flow_audio/flow_audio_source.h"

namespace tarnvel::daemon {

/// The two ways by which a flow's call passes to its owner: the flow rings and they pick up, or they take the call
/// over. Lives on the control strand, which is what decides every race between the two sides.
class Handoff {
public:
    Handoff(CallId call_id, std::shared_ptr<FlowAudioSource> audio) : call_id_(call_id), audio_(std::move(audio)) {}

    bool ringing() const { return ring_.has_value(); }
    /// False once the owner has the call, the flow has begun to transfer it or hang up, or the run is over.
    bool can_take_over() const { return open_; }

    /// A pickup that succeeds wins over the ring's timer. Refused devices are released, here and below.
    Result<> pick_up(CallDevices devices);
    /// The flow goes on as if nobody had answered. False when it is not ringing.
    bool decline();
    /// Stops the flow at once; the task, which may outlive this object, ends when a prompt that is playing has
    /// finished and the devices carry the call. While the flow is ringing this is a pickup.
    Task<Result<>> take_over(CallDevices devices);

private:
    friend class FlowCall;
    friend class FlowCallHost;

    /// Without devices it is a decline.
    using Pickup = OneShot<std::optional<CallDevices>>;

    /// Whether the owner has picked up, and has the call now.
    Task<Result<bool>> ring(Duration limit, StopToken stop);
    void close() { open_ = false; }

    CallId call_id_;
    std::shared_ptr<FlowAudioSource> audio_;
    std::optional<Pickup> ring_;
    bool open_ = true;
    StopSource taken_over_;
};

} // namespace tarnvel::daemon
