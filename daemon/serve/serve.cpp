#include "daemon/serve/serve.h"

#include "base/async/blocking.h"
#include "base/async/runtime.h"
#include "base/crash/reporter.h"
#include "base/environment.h"
#include "base/files.h"
#include "daemon/build_settings.h"
#include "daemon/db/settings.h"
#include "daemon/platform/platform_info.h"
#include "daemon/platform/telemetry_env.h"
#include "daemon/serve/daemon_main.h"

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace tarnvel::daemon {
namespace {

/// Besides the media threads. Each thread more would bounce every wake-up through one more: a second one cost a call
/// a third more CPU and 200 flow calls almost twice as much.
constexpr unsigned runtime_threads = 1;

/// Each call's audio stays on one of them. One core carries some 700 flow calls; beyond that every packet waited.
unsigned media_threads() {
    return std::clamp(std::thread::hardware_concurrency() / 2, 1U, 4U);
}
constexpr Duration abandoned_job_patience = 2s;
/// For the reader of standard error to take what the log still holds, before the process ends.
constexpr std::chrono::milliseconds log_patience = 2s;

/// A desktop session starts a program with a soft limit of 1024 descriptors, which any local process could use up
/// by opening connections to the API.
void raise_descriptor_limit() {
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur < descriptors.rlim_max) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
}

/// A large block, such as a page of flows or its tree, goes back to the system as soon as it is freed. Left to adjust
/// itself, the allocator keeps such blocks in the heap of whichever thread made them, and a daemon that has once read
/// a few large answers stays that large.
void return_large_blocks() {
    constexpr int large_block_bytes = 1 << 20;
    ::mallopt(M_MMAP_THRESHOLD, large_block_bytes);
}

/// False when the parent has already gone.
bool tie_to_parent() {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return ::getppid() == parent && parent != 1;
}

std::unique_ptr<CrashReporter> start_crash_reports() {
    if (build_settings.crash_report_endpoint.empty() || !telemetry_env_allows() ||
        read_stored_telemetry_setting() == false) {
        return nullptr;
    }
    auto reporter = CrashReporter::start(
        {.endpoint = std::string(build_settings.crash_report_endpoint),
         .release = fmt::format("tarnvel-voice@{}+{}", build_settings.version, build_settings.commit),
         .environment = "production"});
    if (reporter) {
        reporter->set_tag("client", "tarnvel-voice");
        reporter->set_tag("os.name", os_name);
        reporter->set_tag("os.arch", platform_info().arch);
    }
    return reporter;
}

void start_daemon_logging(const CrashReporter* reporter) {
    const LogFilter filter =
        env_text("TARNVEL_LOG").and_then(LogFilter::parse).value_or(*LogFilter::parse("tarnvel_voice=info,info"));
    std::vector<LogSink> sinks{standard_error_sink(env_text("NO_COLOR").value_or("").empty())};
    if (reporter) {
        sinks.push_back(reporter->log_sink());
    }
    start_logging(filter, std::move(sinks));
}

int exit_with(std::string_view prefix, const Error& error) {
    // After the log, and in full however long the reader takes: it is the last that the daemon says.
    flush_standard_error(log_patience);
    std::ignore = write_all(STDERR_FILENO, fmt::format("{}: {}\n", prefix, error.chain()));
    return EXIT_FAILURE;
}

int run_reporting(ServeOptions options) {
    const auto reporter = start_crash_reports();
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(runtime_threads, media_threads());
    } catch (...) {
        return exit_with("failed to start runtime", current_exception_error());
    }
    start_daemon_logging(reporter.get());

    const Result<> outcome = runtime->run(daemon_main(std::move(options)));
    if (outcome) {
        return EXIT_SUCCESS;
    }
    if (reporter) {
        reporter->set_tag("daemon.stage", "serve");
        reporter->report(outcome.error());
    }
    return exit_with("error", outcome.error());
}

} // namespace

int run_daemon(ServeOptions options) {
    if (!tie_to_parent()) {
        return EXIT_SUCCESS;
    }
    raise_descriptor_limit();
    return_large_blocks();
    const int status = run_reporting(std::move(options));
    // A job that nobody waits for any more, such as a look-up that hangs, must neither keep the process alive nor
    // run on while the libraries are torn down.
    const bool drained = drain_blocking_pool(abandoned_job_patience);
    flush_standard_error(log_patience);
    if (!drained) {
        std::_Exit(status);
    }
    return status;
}

} // namespace tarnvel::daemon
