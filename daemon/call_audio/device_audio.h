#pragma once

#include "daemon/audio_io/call_devices.h"
#include "daemon/call_audio/local_audio.h"

namespace tarnvel::daemon {

/// The user's microphone and speaker as our end of a call.
class DeviceAudio final : public LocalAudio {
public:
    explicit DeviceAudio(CallDevices devices) : devices_(std::move(devices)) {}

    Task<std::optional<media::AudioFrame>> next_frame(StopToken stop) override {
        return devices_.input.frames().pop(std::move(stop));
    }
    void play(media::AudioFrame frame) override { devices_.output.push(std::move(frame)); }
    Task<> close() override { return devices_.close(); }

private:
    CallDevices devices_;
};

} // namespace tarnvel::daemon
