#pragma once

#include "base/files.h"
#include "daemon/db/recordings.h"
#include "daemon/recording/call_recorder.h"

namespace tarnvel::daemon {

/// "recordings" under the data directory. It may not exist yet.
Result<fs::path> recordings_dir();

/// Removes what saves that never finished left in the directory, and says how much: the files that a save names as
/// its temporary, and nothing else of the user's. One that cannot be removed is logged, and the rest still go. Only
/// while nothing saves there.
Result<size_t> remove_unfinished_recordings(const fs::path& directory);

/// Empties the recorder into "<call id>.wav" in the directory: 16-bit PCM, the local side left and the remote side
/// right, as long as the longer of them, written beside its name and renamed once whole. Fails when both are empty.
/// Blocks.
Result<RecordingArtifact> save_recording(const fs::path& directory, CallRecorder& recorder);

} // namespace tarnvel::daemon
