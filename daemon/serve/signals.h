#pragma once

#include "base/async/task.h"
#include "base/error.h"

#include <boost/asio/posix/stream_descriptor.hpp>

namespace tarnvel::daemon {

/// SIGTERM and SIGINT. Once installed they stay caught until the process ends, so a second one (a parent that
/// signals and then exits sends two) cannot cut the shutdown short and lose the last calls' rows.
class ShutdownSignals {
public:
    /// Called once in a process.
    static Result<ShutdownSignals> install(const Executor& executor);

    /// "sigterm" or "sigint": the first to have come since the installation.
    Task<std::string_view> wait_for_shutdown_signal();

private:
    explicit ShutdownSignals(asio::posix::stream_descriptor caught) : caught_(std::move(caught)) {}

    asio::posix::stream_descriptor caught_;
};

} // namespace tarnvel::daemon
