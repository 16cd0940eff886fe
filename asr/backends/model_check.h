#pragma once

#include "asr/model.h"

namespace tarnvel::asr {

/// sherpa-onnx ends the whole process over a malformed tokens file, and over a network that lacks the metadata it
/// wants, such as a model that does not stream. This finds both beforehand. Blocks.
Result<> check_model(const ModelFiles& files);

} // namespace tarnvel::asr
