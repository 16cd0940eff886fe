#pragma once

#include "base/async/task.h"
#include "base/error.h"
#include "daemon/cli/arguments.h"

/// The subcommands that are clients of a running daemon. Each gives its exit status, or an error.
namespace tarnvel::daemon {

Task<Result<int>> run_status_command(StatusArgs args);
Task<Result<int>> run_accounts_command(AccountsArgs args);
Task<Result<int>> run_events_command(EventsArgs args);
Task<Result<int>> place_outbound_call(PlaceArgs args);
Task<Result<int>> run_call_command(CallArgs args);
Task<Result<int>> run_recording_command(RecordingCommand command);
Task<Result<int>> run_log_command(LogCommand command);

/// Runs a command on this thread and gives the exit status of the process. An error is printed, and gives 1.
int run_cli_command(Task<Result<int>> command);

} // namespace tarnvel::daemon
