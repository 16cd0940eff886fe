/*
 * Reads arbitrary bytes as model metadata, ignoring the result: only a crash counts.
 */
#include "asr/backends/onnx_metadata.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const char* data, size_t size) {
    std::istringstream model(std::string(data, size));
    std::ignore = tarnvel::asr::read_onnx_metadata(model);
    return 0;
}
