#pragma once

#include "base/json/codec.h"

/// The control file as the daemon writes it and its clients read it.
namespace tarnvel::daemon {

inline constexpr std::string_view control_file_name = "control.json";
inline constexpr uint32_t control_file_version = 1;

struct ControlFile {
    uint32_t version = control_file_version;
    /// "host:port" of the local API.
    std::string bind;
    std::string token;
    /// The daemon's, which its clients read and ignore: the connection, not the id, says who answers.
    uint32_t pid = 0;
};
BOOST_DESCRIBE_STRUCT(ControlFile, (), (version, bind, token, pid))

} // namespace tarnvel::daemon
