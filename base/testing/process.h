#pragma once

#include "base/async/stop.h"
#include "base/files.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace tarnvel::testing {

/// A real peer program, in a process group of its own that ends with this object.
class Process {
public:
    /// The program is looked for on the path. Its output goes to `log`.
    Process(const std::vector<std::string>& arguments, const fs::path& log);
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    /// Blocks until it exits by itself, and gives its status.
    int wait();
    /// Waits, without holding up its thread, until it has exited or the stop is requested. After it exited, `wait`
    /// gives the status at once.
    Task<> exited(StopToken stop) const;
    /// Asks it to end, and waits for that.
    int terminate();

private:
    pid_t pid_ = 0;
    std::optional<int> status_;
};

} // namespace tarnvel::testing
