#pragma once

#include "base/async/one_shot.h"
#include "base/async/queue.h"
#include "daemon/call_audio/device_audio.h"

namespace tarnvel::daemon {

/// Our end of the sound of a call that a flow has answered. At first it needs no device: it paces the call by its
/// own clock with prompts and silence, and nobody hears the caller. After the hand-over it is the owner's devices.
/// The call's loops see one `LocalAudio` throughout, so the RTP stream and the recording go on unbroken.
class FlowAudioSource final : public LocalAudio {
public:
    /// Requests may come from any strand, and their tasks may outlive this object. They are served in order, one at
    /// a tick, and never in the middle of a prompt.
    ///
    /// Ends when the clip has been played. The stop ends only the wait, with an error.
    Task<Result<>> play_clip(media::AudioClip clip, StopToken stop) const;
    /// Ends when the devices carry the call. Every later request is refused.
    Task<Result<>> hand_over(CallDevices devices) const;

    Task<std::optional<media::AudioFrame>> next_frame(StopToken stop) override;
    void play(media::AudioFrame frame) override;
    Task<> close() override;

private:
    static constexpr size_t request_capacity = 4;

    struct Request {
        std::variant<media::AudioClip, CallDevices> content;
        /// Closed when the request is dropped.
        OneShot<std::monostate> served;
    };

    struct Playing {
        media::AudioClip clip;
        OneShot<std::monostate> done;
        size_t position = 0;
    };

    static Task<Result<>> submit(Queue<Request> requests, Request request, StopToken stop, std::string_view if_refused,
                                 std::string_view if_dropped);

    static Instant first_tick();

    media::AudioFrame frame_for_tick();
    void serve(Request request);
    void refuse_requests();

    const Queue<Request> requests_{request_capacity};
    Instant next_tick_ = first_tick();
    std::optional<Playing> playing_;
    std::optional<DeviceAudio> owner_;
    bool microphone_lost_ = false;
};

} // namespace tarnvel::daemon
