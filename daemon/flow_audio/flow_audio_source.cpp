#include "daemon/flow_audio/flow_audio_source.h"

#include <algorithm>

namespace tarnvel::daemon {
namespace {

constexpr Duration tick = Duration(1s) / media::frames_per_second;
/// Calls tick together on this grid: waking a thread for each costs more than making its frame.
constexpr Duration tick_grid = 10ms;
constexpr uint32_t silence_rate = 8000;

media::AudioFrame silence(uint32_t sample_rate) {
    return {std::vector<float>(sample_rate / media::frames_per_second), sample_rate};
}

} // namespace

Task<Result<>> FlowAudioSource::play_clip(media::AudioClip clip, StopToken stop) const {
    return submit(requests_, {std::move(clip)}, std::move(stop), "flow audio source closed — call ended",
                  "flow audio source dropped before the prompt finished");
}

Task<Result<>> FlowAudioSource::hand_over(CallDevices devices) const {
    return submit(requests_, {std::move(devices)}, {}, "flow audio source closed — call ended or already handed over",
                  "flow audio source dropped during handover");
}

Task<Result<>> FlowAudioSource::submit(Queue<Request> requests, Request request, StopToken stop,
                                       std::string_view if_refused, std::string_view if_dropped) {
    const auto served = request.served;
    if (!co_await requests.push(std::move(request), stop)) {
        co_return fail("{}", if_refused);
    }
    if (!co_await served.take(stop)) {
        co_return fail("{}", if_dropped);
    }
    co_return success;
}

Task<std::optional<media::AudioFrame>> FlowAudioSource::next_frame(StopToken stop) {
    if (owner_ && !microphone_lost_) {
        if (auto frame = co_await owner_->next_frame(stop)) {
            co_return frame;
        }
        microphone_lost_ = true;
        // The microphone has paced the call since the hand-over, so the ticks of that time are not owed.
        next_tick_ = first_tick();
    }
    if (!co_await sleep_until(next_tick_, stop)) {
        co_return std::nullopt;
    }
    next_tick_ += tick;
    co_return frame_for_tick();
}

Instant FlowAudioSource::first_tick() {
    const Instant time = now();
    return time - time.time_since_epoch() % tick_grid;
}

media::AudioFrame FlowAudioSource::frame_for_tick() {
    if (auto request = playing_ ? std::nullopt : requests_.try_pop()) {
        serve(std::move(*request));
    }
    if (!playing_) {
        return silence(silence_rate);
    }
    // A prompt's last frame is filled up, so that every tick makes a whole packet.
    media::AudioFrame frame = silence(playing_->clip.sample_rate);
    const auto rest = std::span(playing_->clip.samples).subspan(playing_->position);
    const size_t count = std::min(frame.samples.size(), rest.size());
    std::ranges::copy(rest.first(count), frame.samples.begin());
    playing_->position += count;
    if (count == 0) {
        playing_->done.send({});
        playing_.reset();
    }
    // A clip below 50 Hz has frames of no samples; the tick still owes the far end its packet.
    return frame.samples.empty() ? silence(silence_rate) : frame;
}

void FlowAudioSource::serve(Request request) {
    if (auto* clip = std::get_if<media::AudioClip>(&request.content)) {
        playing_ = Playing{std::move(*clip), request.served};
        return;
    }
    owner_.emplace(std::get<CallDevices>(std::move(request.content)));
    refuse_requests();
    request.served.send({});
}

void FlowAudioSource::refuse_requests() {
    requests_.close();
    while (const auto request = requests_.try_pop()) {
        request->served.close();
    }
}

void FlowAudioSource::play(media::AudioFrame frame) {
    if (owner_) {
        owner_->play(std::move(frame));
    }
}

Task<> FlowAudioSource::close() {
    refuse_requests();
    if (playing_) {
        playing_->done.close();
    }
    if (owner_) {
        co_await owner_->close();
    }
}

} // namespace tarnvel::daemon
