/*
 * A transducer's description, which the tests share; approx_bytes stays 0.
 */
#pragma once

#include "asr/model.h"

namespace tarnvel::asr {

inline const AsrModelSpec example_model{"owner/tiny", "encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"};

} // namespace tarnvel::asr
