#include "daemon/cli/commands.h"

#include "base/async/blocking.h"
#include "base/async/runtime.h"
#include "daemon/cli/output.h"

namespace tarnvel::daemon {
namespace {

/// For a transfer that was dropped to notice, so that it does not run on while the process exits.
constexpr Duration wind_down_limit = 2s;

Result<int> run_to_end(Task<Result<int>> command) {
    try {
        return Runtime(1).run(std::move(command));
    } catch (...) {
        return fail(current_exception_error());
    }
}

} // namespace

int run_cli_command(Task<Result<int>> command) {
    const Result<int> status = run_to_end(std::move(command));
    if (!status) {
        print_notice("error: " + status.error().chain());
    }
    drain_blocking_pool(wind_down_limit);
    return status.value_or(EXIT_FAILURE);
}

} // namespace tarnvel::daemon
