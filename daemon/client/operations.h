#pragma once

#include "daemon/client/daemon_client.h"

/// What the commands and the MCP tools both ask of the daemon.
namespace tarnvel::daemon {

/// A request to "/calls/{call_id}/{action}". No id can lead to another route.
Result<http::ClientRequest> call_request(const DaemonClient& client, std::string method, std::string_view call_id,
                                         std::string_view action, const std::optional<Json>& body = std::nullopt);

Task<Result<Json>> fetch_accounts(const DaemonClient& client);
bool is_connected_account(const Json& account);

/// The account that was asked for, if it exists; otherwise the only one that is connected.
Task<Result<std::string>> pick_dial_account(DaemonClient client, std::optional<std::string> account_id);
/// Gives the new call's id.
Task<Result<std::string>> post_dial(DaemonClient client, std::string to, std::string account_id);

/// An empty text filters nothing.
Task<Result<Json>> fetch_live_calls(const DaemonClient& client, std::string account_id);
Task<Result<Json>> fetch_call_history(const DaemonClient& client, std::string account_id, std::optional<uint64_t> limit,
                                      std::string before);
Task<Result<Json>> fetch_transcript(DaemonClient client, std::string call_id);

/// Both give the daemon's word for what happened.
Task<Result<std::string>> post_hangup(DaemonClient client, std::string call_id);
Task<Result<std::string>> post_mute(DaemonClient client, std::string call_id, bool muted);

/// Sends each character that is not white space, `gap` apart, until one is refused. Gives "sent 4 digit(s)".
Task<Result<std::string>> post_digits(DaemonClient client, std::string call_id, std::string digits, Duration gap);

/// Gives "stopped sharing".
Task<Result<std::string>> stop_sharing(DaemonClient client, std::string call_id);

} // namespace tarnvel::daemon
