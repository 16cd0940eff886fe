#pragma once

#include "base/files.h"

/// The bearer token of the local API, and the two ways it reaches clients. Both block.
namespace tarnvel::daemon {

std::string mint_api_token();

Result<> write_token_file(const fs::path& path, std::string_view token);

/// The one line that the daemon ever writes to standard output.
Result<> write_ready_line(std::string_view bind, std::string_view token);

} // namespace tarnvel::daemon
