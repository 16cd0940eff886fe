#pragma once

#include "base/timestamp.h"

namespace tarnvel::flow {

/// What the clocks in a zone show at an instant. Nothing unless `zone` is, letter for letter, a zone or link name of
/// the IANA database. The first use of a zone reads its file.
std::optional<std::chrono::local_seconds> local_time_in(const std::string& zone, std::chrono::sys_seconds instant);

} // namespace tarnvel::flow
