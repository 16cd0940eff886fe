/*
 * Prepares the process, parses the arguments and runs the chosen command, whose result becomes the
 * exit status. The standard descriptors are put right before the parsing and dispatch, since
 * anything opened earlier could take their numbers.
 */
#include "base/files.h"
#include "daemon/cli/commands.h"
#include "daemon/cli/grammar.h"
#include "daemon/mcp/server.h"
#include "daemon/serve/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace tarnvel::daemon {
namespace {

constexpr int exit_usage_error = 2;

/// Otherwise a file opened later, the database perhaps, would take a closed one's number and get what is printed.
void reopen_closed_standard_descriptors() {
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        // open returns the lowest free number, so going upwards from 0 makes each closed
        // descriptor get its own number back. With 0 and 2 closed, the first open gives 0 and the
        // second gives 2.
        if (::fcntl(descriptor, F_GETFD) < 0 && ::open("/dev/null", O_RDWR) != descriptor) {
            std::_Exit(EXIT_FAILURE);
        }
    }
}

int finish_early(const EarlyExit& exit) {
    // The exit status does not depend on this write: it is 2 for a usage error and 0 otherwise,
    // even if the text could not be written.
    std::ignore = write_all(exit.is_usage_error ? STDERR_FILENO : STDOUT_FILENO, exit.text);
    return exit.is_usage_error ? exit_usage_error : EXIT_SUCCESS;
}

int dispatch(const CliCommand& command) {
    return std::visit(
        Overloaded{
            [](const ServeArgs& args) { return run_daemon({.bind = args.bind, .token_stdout = args.token_stdout}); },
            [](const StatusArgs& args) { return run_cli_command(run_status_command(args)); },
            [](const AccountsArgs& args) { return run_cli_command(run_accounts_command(args)); },
            [](const CallArgs& args) { return run_cli_command(run_call_command(args)); },
            [](const RecordingCommand& args) { return run_cli_command(run_recording_command(args)); },
            [](const LogCommand& args) { return run_cli_command(run_log_command(args)); },
            [](const EventsArgs& args) { return run_cli_command(run_events_command(args)); },
            [](const McpArgs&) { return run_cli_command(run_mcp_server()); },
        },
        command);
}

} // namespace
} // namespace tarnvel::daemon

int main(int argc, char** argv) {
    using namespace tarnvel::daemon;
    // Writing to a pipe whose reader has gone now fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    reopen_closed_standard_descriptors();
    const auto command = parse_cli(std::vector<std::string_view>(argv, argv + argc));
    return command ? dispatch(*command) : finish_early(command.error());
}
