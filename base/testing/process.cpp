/*
 * Starts a child program in a process group of its own and keeps its exit status once it has been
 * reaped. The constructor spawns, wait() reaps and fills status_, and terminate() and the
 * destructor signal first and then go through wait(). A filled status_ also means that pid_ no
 * longer names this child, so signals and the pidfd are used only while it is empty.
 */
#include "base/testing/process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace tarnvel::testing {

Process::Process(const std::vector<std::string>& arguments, const fs::path& log) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // These actions run in the child in this order: stdout must be open before stderr becomes a
    // copy of it, and closing everything from descriptor 3 up comes last.
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
    // With no group id set, the flag makes the child lead a new group whose id is its own pid,
    // which is what lets the destructor signal -pid_.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int error = ::posix_spawnp(&pid_, argv[0], &files, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&files);
    if (error != 0) {
        throw std::system_error(error, std::generic_category(), arguments[0]);
    }
}

Process::~Process() {
    if (!status_) {
        ::kill(-pid_, SIGKILL);
        wait();
    }
}

int Process::wait() {
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_ || errno != EINTR) {
            // A death by signal is given the way a shell does, so SIGKILL reads as 128 + 9 = 137.
            status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        }
    }
    return *status_;
}

Task<> Process::exited(StopToken stop) const {
    if (status_) {
        co_return;
    }
    // Readable once the process has exited.
    const auto handle = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (handle < 0) {
        throw std::system_error(errno, std::generic_category(), "watching a process");
    }
    asio::posix::stream_descriptor exit(co_await asio::this_coro::executor, handle);
    const OnStop interrupt(stop, exit.get_executor(), [&exit] { exit.cancel(); });
    co_await exit.async_wait(asio::posix::stream_descriptor::wait_read, use_task);
}

int Process::terminate() {
    if (!status_) {
        ::kill(pid_, SIGTERM);
    }
    return wait();
}

} // namespace tarnvel::testing
