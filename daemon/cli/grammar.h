#pragma once

#include "daemon/cli/arguments.h"
#include "daemon/cli/parser.h"

namespace tarnvel::daemon {

/// The whole grammar of the executable, with its help texts.
CommandSpec cli_command();

/// Reads `argv`, whose first word is the program.
Result<CliCommand, EarlyExit> parse_cli(std::span<const std::string_view> argv);

} // namespace tarnvel::daemon
