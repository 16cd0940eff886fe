/*
 * Turns SIGTERM and SIGINT into bytes on a non-blocking pipe, so that a coroutine can await a
 * signal as an ordinary read.
 */
#include "daemon/serve/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>

namespace tarnvel::daemon {
namespace {

/// Never closed: a handler may be writing to it at any moment.
std::atomic<int> pipe_input = -1;

void on_signal(int number) {
    // The write may change errno under the code that the signal has interrupted, so the old value
    // is put back.
    const int interrupted_errno = errno;
    const auto byte = static_cast<char>(number);
    std::ignore = ::write(pipe_input, &byte, 1);
    errno = interrupted_errno;
}

} // namespace

Result<ShutdownSignals> ShutdownSignals::install(const Executor& executor) {
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        return fail(os_error());
    }
    ShutdownSignals signals({executor, ends[0]});
    // Set before the handlers are installed, so that a signal that comes at once finds the pipe.
    pipe_input = ends[1];

    struct sigaction action{};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT}) {
        if (::sigaction(number, &action, nullptr) != 0) {
            return fail(os_error());
        }
    }
    return signals;
}

Task<std::string_view> ShutdownSignals::wait_for_shutdown_signal() {
    char number = 0;
    // The pipe keeps a signal that came before this read.
    co_await caught_.async_read_some(asio::buffer(&number, 1), asio::use_awaitable);
    co_return number == SIGINT ? "sigint" : "sigterm";
}

} // namespace tarnvel::daemon
