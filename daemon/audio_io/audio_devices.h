#pragma once

#include "base/json/codec.h"

namespace tarnvel::daemon {

struct AudioDeviceInfo {
    /// What `AudioSettings` stores.
    std::string id;
    std::string label;
    bool is_default = false;
};
BOOST_DESCRIBE_STRUCT(AudioDeviceInfo, (), (id, label, is_default))

struct AudioDevices {
    std::string source = "local-device";
    std::vector<AudioDeviceInfo> inputs;
    std::vector<AudioDeviceInfo> outputs;
};
BOOST_DESCRIBE_STRUCT(AudioDevices, (), (source, inputs, outputs))

/// The devices that the user can choose from. Blocks: it opens every one of them.
Result<AudioDevices> list_audio_devices();

} // namespace tarnvel::daemon
