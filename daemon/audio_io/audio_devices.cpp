/*
 * Finds the sound devices a user can choose by opening each listed PCM name, once for input and
 * once for output, so a name may appear in both lists.
 */
#include "daemon/audio_io/audio_devices.h"

#include "daemon/audio_io/pcm.h"

namespace tarnvel::daemon {
namespace {

std::vector<AudioDeviceInfo> usable_for(StreamDirection direction, const std::vector<std::string>& names) {
    std::vector<AudioDeviceInfo> devices;
    for (const std::string& name : names) {
        // A device that fails here, perhaps because it is busy, is left out and does not fail the
        // listing.
        if (const auto pcm = Pcm::open(name, direction); pcm && pcm->default_config()) {
            devices.push_back({.id = name, .label = name, .is_default = name == default_pcm_name});
        }
    }
    return devices;
}

} // namespace

Result<AudioDevices> list_audio_devices() {
    TRY_ASSIGN(const auto names, list_pcm_names());
    return AudioDevices{.inputs = usable_for(StreamDirection::Input, names),
                        .outputs = usable_for(StreamDirection::Output, names)};
}

} // namespace tarnvel::daemon
