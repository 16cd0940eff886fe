#pragma once

#include "flow/document.h"

namespace tarnvel::flow {

/// Reads a document and checks only the shape of its records; the rest is left to `validate_flow`.
Result<Flow> parse_flow_yaml(std::string_view text);

} // namespace tarnvel::flow
