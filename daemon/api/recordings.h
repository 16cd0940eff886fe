#pragma once

#include "daemon/api/extract.h"

/// The recordings of the calls in the owner's scope. A row is always deleted before its file.
namespace tarnvel::daemon {

Task<Reply> download_recording_handler(ApiState state, CallId id);
Task<Reply> delete_recording_handler(ApiState state, CallId id);
Task<Reply> forget_recordings_handler(ApiState state);
Task<Reply> recordings_summary_handler(ApiState state);

struct RemovedFiles {
    uint64_t deleted = 0;
    /// Those that could not be removed, and those that were missing: a file that a row names should be there.
    uint64_t failed = 0;
};

/// Tries every file, and logs the warning for each that was not removed.
Task<RemovedFiles> remove_recording_files(std::vector<fs::path> paths, std::string_view warning);

} // namespace tarnvel::daemon
