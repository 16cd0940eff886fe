#pragma once

#include "daemon/api/reply.h"
#include "daemon/api/state.h"

/// The user's SIP accounts. A password goes to the secret store and into no answer.
namespace tarnvel::daemon {

struct AccountInput {
    /// Only a new account takes it.
    std::optional<AccountId> id;
    bool enabled = true;
    std::string display_name;
    std::string username;
    std::string domain;
    std::optional<std::string> auth_username;
    std::optional<std::string> server;
    std::optional<uint16_t> port;
    SipTransport transport = SipTransport::Udp;
    uint32_t register_expires = 60;
    std::optional<uint32_t> keepalive_secs;
    bool disclosure_enabled = true;
    SyncPolicy sync_policy = SyncPolicy::Local;
    std::optional<std::string> password;

    /// Null is none, so only a setting that may be none takes it: one that has a default refuses it, rather than
    /// guessing that the client meant the default.
    static constexpr JsonRules json_rules{
        .defaulted = "enabled transport register_expires disclosure_enabled sync_policy", .secret = "password"};
};
BOOST_DESCRIBE_STRUCT(AccountInput, (),
                      (id, enabled, display_name, username, domain, auth_username, server, port, transport,
                       register_expires, keepalive_secs, disclosure_enabled, sync_policy, password))

/// The account, if it is in the owner's scope; else 404.
Task<Result<SipAccountSettings, Refusal>> account_in_scope(ApiState state, AccountId id);

Task<Reply> list_accounts_handler(ApiState state);
Task<Reply> get_account_handler(ApiState state, AccountId id);
Task<Reply> account_diagnostics_handler(ApiState state, AccountId id);
Task<Reply> unclaimed_accounts_count_handler(ApiState state);
Task<Reply> hidden_accounts_count_handler(ApiState state);

Task<Reply> create_account_handler(ApiState state, AccountInput input);
Task<Reply> update_account_handler(ApiState state, AccountId id, AccountInput input);
Task<Reply> delete_account_handler(ApiState state, AccountId id);
Task<Reply> connect_account_handler(ApiState state, AccountId id);
Task<Reply> claim_accounts_handler(ApiState state);

} // namespace tarnvel::daemon
