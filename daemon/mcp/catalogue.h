#pragma once

#include "base/json/value.h"

namespace tarnvel::daemon {

/// The tools as they are announced: name, description and the JSON Schema of the arguments. The schemas guide the
/// assistant only; each tool checks what it is given itself.
Json mcp_tool_list();

} // namespace tarnvel::daemon
