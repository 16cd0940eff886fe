#pragma once

#include "daemon/cli/parser.h"

/// `invocation` is how the command is reached, such as "tarnvel-voice call". Both texts end with a line feed.
namespace tarnvel::daemon {

std::string usage_text(const CommandSpec& command, std::string_view invocation);
std::string help_text(const CommandSpec& command, std::string_view invocation);

} // namespace tarnvel::daemon
