#pragma once

#include "base/async/stop.h"
#include "base/error.h"

namespace tarnvel::asr {

/// Brings files of a repository's "main" revision, all of one commit, from the hub (`HF_ENDPOINT`, or the public
/// one) into the hub cache. Content that is already there is not fetched again.
///
/// A file appears only when it is whole and matches the size and hash that the hub announced, so any number of
/// downloads may run at once, and fail at any point.
Task<Result<>> download_snapshot(std::string repo_id, std::vector<std::string> files, StopToken stop);

} // namespace tarnvel::asr
