#pragma once

#include "base/json/codec.h"
#include "base/listening_sockets.h"

/// The control file as the daemon writes it and its clients read it.
namespace tarnvel::daemon {

inline constexpr std::string_view control_file_name = "control.json";
inline constexpr uint32_t control_file_version = 1;

struct ControlFile {
    uint32_t version = control_file_version;
    /// "host:port" of the local API.
    std::string bind;
    std::string token;
    uint32_t pid = 0;
    /// Which process `pid` was when it wrote the file. Readers that do not know the key skip it.
    std::optional<ProcessStart> started;

    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(ControlFile, (), (version, bind, token, pid, started))

/// Whether the process that the file names wrote it, rather than one that has taken its id since the writer ended.
/// Each side of the comparison is the kernel's count of that process's start, so the wall clock, which may be set
/// either way at any time, has no say. A file that does not say so was written by an earlier release, and only its
/// time can tell: the process must have begun before it.
inline bool written_by_its_process(const ControlFile& control, Timestamp written) {
    if (control.started) {
        return process_start(control.pid) == control.started;
    }
    return process_began_before(control.pid, written);
}

} // namespace tarnvel::daemon
