#include "daemon/cli/commands.h"
#include "daemon/cli/output.h"
#include "daemon/client/discovery.h"

namespace tarnvel::daemon {
namespace {

OutputLines describe_entries(const Json& page) {
    return list_lines(page["entries"], "No logs.", [](const Json& entry) {
        return fmt::format("  {}  [{}]  {}", text_or(entry["at"], ""), text_or(entry["level"], "?"),
                           text_or(entry["summary"], ""));
    });
}

OutputLines describe_cleared(const Json& counts) {
    const uint64_t deleted = count_or_zero(counts["deleted"]);
    return {fmt::format("cleared {} log entr{}", deleted, deleted == 1 ? "y" : "ies")};
}

Task<Result<>> run(DaemonClient client, LogListArgs args) {
    const http::Query query{{"account_id", args.account.value_or("")},
                            {"limit", args.limit ? std::to_string(*args.limit) : ""},
                            {"order", "desc"}};
    co_return print_answer(co_await get_json_query(client, "/logs", query), args.json, describe_entries);
}

Task<Result<>> run(DaemonClient client, LogClearArgs args) {
    // An empty id, as an unset shell variable gives, is sent for the daemon to refuse: without the key it would
    // clear the log of every account.
    const std::string path = args.account ? "/logs?account_id=" + http::percent_encode(*args.account) : "/logs";
    co_return print_answer(co_await request_json(api_request(client, "DELETE", path)), args.json, describe_cleared);
}

} // namespace

Task<Result<int>> run_log_command(LogCommand command) {
    CO_TRY_ASSIGN(const DaemonClient client, co_await connect_to_daemon());
    CO_TRY(co_await std::visit([&](const auto& chosen) { return run(client, chosen); }, command));
    co_return EXIT_SUCCESS;
}

} // namespace tarnvel::daemon
