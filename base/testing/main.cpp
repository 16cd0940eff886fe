/*
 * Sets up the process for the tests, runs them and returns their status. The temporary home
 * outlives the run, as it is a local of `main`.
 */
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"

#include <gmock/gmock.h>

#include <csignal>
#include <cstdlib>

int main(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    // Writing to a connection that the peer has closed then fails with EPIPE instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    tarnvel::testing::log_as_the_environment_says();

    // No test may touch the files or the proxy of whoever runs it.
    const tarnvel::testing::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    for (const char* name :
         {"TARNVEL_DATA_DIR", "TARNVEL_ASR_MODEL_DIR", "TARNVEL_PLATFORM_URL", "TV_TELEMETRY", "HF_HOME", "HF_ENDPOINT",
          "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
    const int status = RUN_ALL_TESTS();
    // Waits at most two seconds for queued lines, whatever the reader does.
    tarnvel::flush_standard_error(std::chrono::seconds(2));
    return status;
}
