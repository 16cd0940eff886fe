#pragma once

#include "daemon/api/extract.h"

/// The recordings of the calls in the owner's scope. A row is always deleted before its file.
namespace tarnvel::daemon {

Task<Reply> download_recording_handler(ApiState state, CallId id);
Task<Reply> delete_recording_handler(ApiState state, CallId id);
Task<Reply> forget_recordings_handler(ApiState state);
Task<Reply> recordings_summary_handler(ApiState state);

struct RemovedFiles {
    /// With those that were already gone.
    uint64_t deleted = 0;
    uint64_t failed = 0;
};

/// Tries every file, and logs the warning for each that stays.
Task<RemovedFiles> remove_recording_files(std::vector<std::string> paths, std::string_view warning);

} // namespace tarnvel::daemon
