#include "daemon/client/discovery.h"

#include "base/async/blocking.h"
#include "base/environment.h"
#include "base/json/codec.h"
#include "base/listening_sockets.h"
#include "daemon/serve/control_file_format.h"

namespace tarnvel::daemon {
namespace {

constexpr Duration health_timeout = 2s;

std::vector<fs::path> control_file_candidates() {
    std::vector<fs::path> candidates;
    const auto add = [&](const fs::path& directory) {
        if (fs::path path = directory / control_file_name; std::ranges::find(candidates, path) == candidates.end()) {
            candidates.push_back(std::move(path));
        }
    };
    if (const auto chosen = env_absolute_path("TARNVEL_DATA_DIR")) {
        add(*chosen);
    }
    if (const auto config = user_config_dir()) {
        add(*config / "Tarnvel Voice");
    }
    if (const auto data = user_data_dir()) {
        add(*data / "tarnvel-voice");
    }
    return candidates;
}

struct WrittenControlFile {
    ControlFile control;
    Timestamp written;
};

Task<Result<WrittenControlFile>> read_control_file(fs::path path) {
    CO_TRY_ASSIGN(const auto read,
                  co_await run_blocking("reading the control file", [&] { return read_file_and_time(path); }));
    CO_TRY_ASSIGN(ControlFile control, parse_json<ControlFile>(read.first));
    co_return WrittenControlFile{std::move(control), read.second};
}

/// After a crash the file outlives its daemon, and anyone may listen on the port that it names, even a process that
/// has taken the daemon's id since. The token goes only to the process that wrote the file, and only while it is the
/// one that listens there.
Task<bool> is_listening(WrittenControlFile file) {
    const auto listening = co_await run_blocking("looking for the daemon's process", [&] {
        const ControlFile& control = file.control;
        return written_by_its_process(control, file.written) && process_listens_at(control.pid, control.bind);
    });
    co_return listening.value_or(false);
}

Task<bool> is_healthy(DaemonClient client) {
    client.request_timeout = health_timeout;
    co_return (co_await send_api_request(api_request(client, "GET", "/health"))).has_value();
}

} // namespace

Task<Result<DaemonClient>> connect_to_daemon() {
    bool found = false;
    bool newer_format = false;
    for (const fs::path& path : control_file_candidates()) {
        const auto file = co_await read_control_file(path);
        if (!file) {
            continue;
        }
        found = true;
        if (const ControlFile& control = file->control; control.version != control_file_version) {
            newer_format = true;
        } else if (DaemonClient client{"http://" + control.bind, control.token};
                   co_await is_listening(*file) && co_await is_healthy(client)) {
            co_return client;
        }
    }
    if (newer_format) {
        co_return fail("Tarnvel Voice's automation file uses a newer format than this command understands — update the "
                       "app and the command-line tool to matching versions.");
    }
    if (found) {
        co_return fail(
            "Tarnvel Voice doesn't appear to be running (found a stale automation file). Open the app and try again.");
    }
    co_return fail("Tarnvel Voice isn't reachable. Open the app and turn on Settings → Automation to let command-line "
                   "tools place calls.");
}

} // namespace tarnvel::daemon
