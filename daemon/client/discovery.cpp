#include "daemon/client/discovery.h"

#include "base/async/blocking.h"
#include "base/environment.h"
#include "base/http/server.h"
#include "base/json/codec.h"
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

Task<Result<ControlFile>> read_control_file(fs::path path) {
    CO_TRY_ASSIGN(const std::string text,
                  co_await run_blocking("reading the control file", [&] { return read_file(path); }));
    co_return parse_json<ControlFile>(text);
}

/// Why a daemon that a control file names could not be trusted with its token.
struct Unconfirmed {
    std::string bind;
    std::string reason;
};

/// Whether it answers as healthy. An error only where its connection's other end cannot be confirmed as the user's,
/// saying why.
Task<Result<bool>> check_health(DaemonClient client) {
    client.request_timeout = health_timeout;
    const auto response = co_await http::ResponseStream::open(api_request(client, "GET", "/health"));
    if (!response) {
        if (response.error().kind == http::ClientError::Kind::Unconfirmed) {
            co_return fail("{}", response.error().message());
        }
        co_return false;
    }
    co_return response->head().is_success();
}

/// The daemon at the first of the host's addresses that answers as one, over a connection whose other end is the
/// user's: a name such as "localhost" stands for several, and another user may listen at those that it did not bind.
/// The file's `pid` says nothing: it may be another's by now, or a process in a namespace of its own. Where none
/// answers, the first address that could not be confirmed as the user's says why.
Task<std::variant<DaemonClient, Unconfirmed, std::monostate>> reach(ControlFile control) {
    const auto endpoints = co_await http::resolve(control.bind);
    std::optional<Unconfirmed> unconfirmed;
    for (const asio::ip::tcp::endpoint& endpoint : endpoints.value_or(std::vector<asio::ip::tcp::endpoint>{})) {
        DaemonClient client{
            .base_url = "http://" + control.bind, .token = control.token, .address = endpoint.address()};
        const auto health = co_await check_health(client);
        if (!health && !unconfirmed) {
            unconfirmed = Unconfirmed{.bind = control.bind, .reason = health.error().message()};
        } else if (health.value_or(false)) {
            co_return client;
        }
    }
    if (unconfirmed) {
        co_return std::move(*unconfirmed);
    }
    co_return std::monostate{};
}

} // namespace

Task<Result<DaemonClient>> connect_to_daemon() {
    bool found = false;
    bool newer_format = false;
    std::optional<Unconfirmed> unconfirmed;
    for (const fs::path& path : control_file_candidates()) {
        const auto file = co_await read_control_file(path);
        if (!file) {
            continue;
        }
        found = true;
        if (file->version != control_file_version) {
            newer_format = true;
            continue;
        }
        auto reached = co_await reach(*file);
        if (auto* client = std::get_if<DaemonClient>(&reached)) {
            co_return std::move(*client);
        }
        if (auto* refused = std::get_if<Unconfirmed>(&reached); refused && !unconfirmed) {
            unconfirmed = std::move(*refused);
        }
    }
    if (newer_format) {
        co_return fail("Tarnvel Voice's automation file uses a newer format than this command understands — update the "
                       "app and the command-line tool to matching versions.");
    }
    // Something listens there, which may well be the user's daemon: a stale file would send the user looking for
    // the wrong fault.
    if (unconfirmed) {
        co_return fail("Tarnvel Voice at {} cannot be confirmed as yours, so it was sent nothing: {}.",
                       unconfirmed->bind, unconfirmed->reason);
    }
    if (found) {
        co_return fail(
            "Tarnvel Voice doesn't appear to be running (found a stale automation file). Open the app and try again.");
    }
    co_return fail("Tarnvel Voice isn't reachable. Open the app and turn on Settings → Automation to let command-line "
                   "tools place calls.");
}

} // namespace tarnvel::daemon
