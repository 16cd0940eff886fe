#pragma once

#include "asr/model.h"
#include "daemon/events/words.h"

namespace tarnvel::daemon {

/// `model_owner` is the hub account that publishes the models.
asr::AsrModelSpec model_spec_for(AsrPreset preset, std::string_view model_owner);

} // namespace tarnvel::daemon
