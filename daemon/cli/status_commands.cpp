#include "daemon/cli/commands.h"
#include "daemon/cli/output.h"
#include "daemon/client/discovery.h"
#include "daemon/client/event_stream.h"
#include "daemon/client/operations.h"

namespace tarnvel::daemon {
namespace {

OutputLines describe_accounts(const Json& accounts) {
    return list_lines(accounts, "No SIP accounts configured.", [](const Json& account) {
        return fmt::format("  {} {} ({})  {}", is_connected_account(account) ? "●" : "○",
                           text_or(account["display_name"], "(unnamed)"), text_or(account["state"], "unknown"),
                           text_or(account["id"], "?"));
    });
}

std::string describe_event(const Json& event) {
    const std::string_view kind = text_or(event["kind"], "event");
    for (const std::string_view key : {"to", "from", "state", "entity"}) {
        if (const Json* member = event.find(key)) {
            const auto detail = member->as_string();
            return detail ? fmt::format("{}  {}", kind, *detail) : std::string(kind);
        }
    }
    return std::string(kind);
}

} // namespace

Task<Result<int>> run_status_command(StatusArgs args) {
    const auto client = co_await connect_to_daemon();
    if (!client) {
        const std::string& reason = client.error().message();
        CO_TRY(args.json ? print_json(Json::object({{"reason", reason}, {"running", false}}))
                         : print_lines({"Tarnvel Voice is not reachable.", reason}));
        co_return EXIT_FAILURE;
    }
    CO_TRY_ASSIGN(const Json accounts, co_await fetch_accounts(*client));
    if (args.json) {
        CO_TRY(print_json(Json::object({{"accounts", accounts}, {"base_url", client->base_url}, {"running", true}})));
    } else {
        CO_TRY(print_line(fmt::format("Tarnvel Voice is running ({}).", client->base_url)));
        CO_TRY(print_lines(describe_accounts(accounts)));
    }
    co_return EXIT_SUCCESS;
}

Task<Result<int>> run_accounts_command(AccountsArgs args) {
    CO_TRY_ASSIGN(const DaemonClient client, co_await connect_to_daemon());
    CO_TRY(print_answer(co_await fetch_accounts(client), args.json, describe_accounts));
    co_return EXIT_SUCCESS;
}

Task<Result<int>> run_events_command(EventsArgs args) {
    CO_TRY_ASSIGN(const DaemonClient client, co_await connect_to_daemon());
    CO_TRY_ASSIGN(EventStream events, co_await open_event_stream(client));
    while (true) {
        CO_TRY_ASSIGN(const auto event, co_await events.next());
        if (!event) {
            co_return EXIT_SUCCESS;
        }
        CO_TRY(args.json ? print_json(*event) : print_line(describe_event(*event)));
    }
}

} // namespace tarnvel::daemon
