#pragma once

#include <string>

namespace tarnvel::daemon {

struct ServeOptions {
    /// "host:port" of the local API.
    std::string bind;
    /// The token goes to the parent on standard output, and not into a file.
    bool token_stdout = false;
};

/// Runs the daemon until a signal ends it, and gives the exit status. Called before any other thread exists.
int run_daemon(ServeOptions options);

} // namespace tarnvel::daemon
