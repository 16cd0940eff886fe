#pragma once

#include "base/error.h"

#include <istream>
#include <map>

namespace tarnvel::asr {

using OnnxMetadata = std::map<std::string, std::string, std::less<>>;

/// The `metadata_props` of an ONNX model. Seeks past the graph, so the size of the model does not matter.
Result<OnnxMetadata> read_onnx_metadata(std::istream& model);

} // namespace tarnvel::asr
