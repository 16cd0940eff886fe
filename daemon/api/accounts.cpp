#include "daemon/api/accounts.h"

#include "daemon/api/owner_scope.h"
#include "daemon/secrets/secret_store.h"
#include "daemon/sip/account_load.h"
#include "daemon/sip/account_runtime.h"

namespace tarnvel::daemon {
namespace {

constexpr uint32_t min_register_expires = 10;

struct AccountView : SipAccountSettings {
    AccountState state;
    std::optional<std::string> last_error;
    bool needs_password;
    bool backed_up;
    static constexpr JsonRules json_rules{.omit_empty = "last_error"};
};
BOOST_DESCRIBE_STRUCT(AccountView, (SipAccountSettings), (state, last_error, needs_password, backed_up))

/// What a request that starts or stops a line answers.
struct AccountOutcome {
    AccountId id;
    AccountState state;
    /// Of this request's own bring-up.
    std::optional<std::string> error;
    static constexpr JsonRules json_rules{.omit_absent = true};
};
BOOST_DESCRIBE_STRUCT(AccountOutcome, (), (id, state, error))

std::string password_key(const SipAccountSettings& account) {
    return sip_password_key(account.username, account.domain);
}

std::optional<std::string> unless_empty(const std::optional<std::string>& text) {
    return text == "" ? std::nullopt : text;
}

std::optional<std::string> given_password(const AccountInput& input) {
    return unless_empty(std::string(trim(input.password.value_or(""))));
}

Result<std::string, Refusal> saved_password(const SipAccountSettings& account) {
    if (auto password = get_secret(password_key(account))) {
        return std::move(*password);
    }
    return refuse(Status::bad_request, "no stored password for this account — re-enter password");
}

SipAccountSettings account_from_input(AccountId id, const AccountInput& input) {
    return {{.id = id,
             .enabled = input.enabled,
             .display_name = input.display_name,
             .username = input.username,
             .domain = input.domain,
             .auth_username = unless_empty(input.auth_username),
             .server = unless_empty(input.server),
             .port = input.port,
             .transport = input.transport,
             .register_expires = std::max(input.register_expires, min_register_expires),
             .keepalive_secs = input.keepalive_secs,
             .disclosure_enabled = input.disclosure_enabled},
            input.sync_policy};
}

Task<AccountView> view_of(ApiState state, SipAccountSettings account) {
    const bool backed_up = (co_await state.db.account_backed_up(account.id)).value_or(false);
    const AccountStatus status = state.sip.account_state(account.id);
    co_return AccountView{account, status.state, status.error, !get_secret(password_key(account)), backed_up};
}

/// Accounts with one user name and domain share a password, so it goes only with the last of them.
Task<> forget_password_if_unused(Db db, std::string key) {
    const auto accounts = co_await db.list_accounts();
    if (accounts && std::ranges::find(*accounts, key, password_key) == accounts->end()) {
        delete_secret(key);
    }
}

/// Makes the line match the account.
Task<AccountOutcome> apply(SipManager sip, SipAccountSettings account, std::string password) {
    std::optional<std::string> error;
    if (!account.enabled) {
        co_await sip.shutdown_sip_runtime(account.id);
    } else if (const auto started = co_await sip.bring_up_account(account, std::move(password)); !started) {
        error = started.error().chain();
    }
    co_return AccountOutcome{account.id, sip.account_state(account.id).state, error};
}

/// The password follows the row, so a write that fails changes no account's password.
Task<Result<void, Refusal>> store(Db db, SipAccountSettings account, Owner owner, std::string password) {
    CO_TRY(or_500(co_await db.upsert_account(account, std::move(owner))));
    put_secret(password_key(account), std::move(password));
    co_return success;
}

/// A deletion may have come since the account was read: it stays deleted, and so does its password.
Task<Result<void, Refusal>> store_change(Db db, SipAccountSettings account, Owner owner, std::string password) {
    CO_TRY_ASSIGN(const bool updated, or_500(co_await db.update_account(account, std::move(owner))));
    if (!updated) {
        co_return refuse(Status::not_found, "account not found");
    }
    put_secret(password_key(account), std::move(password));
    co_return success;
}

Task<Result<SipAccountSettings, Refusal>> account_of(Db db, AccountId id, Owner owner) {
    CO_TRY_ASSIGN(auto account, or_500(co_await db.get_account_scoped(id, std::move(owner))));
    if (!account) {
        co_return refuse(Status::not_found, "account not found");
    }
    co_return std::move(*account);
}

Task<Reply> apply_and_announce(ApiState state, SipAccountSettings account, std::string password) {
    const AccountOutcome outcome = co_await apply(state.sip, std::move(account), std::move(password));
    state.bus.publish_change(DataEntity::Accounts);
    co_return json(outcome);
}

} // namespace

Task<Result<SipAccountSettings, Refusal>> account_in_scope(ApiState state, AccountId id) {
    co_return co_await account_of(state.db, id, co_await owner_scope(state));
}

Task<Reply> list_accounts_handler(ApiState state) {
    CO_TRY_ASSIGN(const auto accounts, or_500(co_await state.db.list_accounts_scoped(co_await owner_scope(state)),
                                              "failed to load accounts"));
    std::vector<AccountView> views;
    views.reserve(accounts.size());
    for (const SipAccountSettings& account : accounts) {
        views.push_back(co_await view_of(state, account));
    }
    co_return json(views);
}

Task<Reply> get_account_handler(ApiState state, AccountId id) {
    CO_TRY_ASSIGN(const auto account, co_await account_in_scope(state, id));
    co_return json(co_await view_of(state, account));
}

Task<Reply> account_diagnostics_handler(ApiState state, AccountId id) {
    CO_TRY(co_await account_in_scope(state, id));
    const AccountRuntime* runtime = state.sip.find_runtime(id);
    co_return json(runtime ? Json(runtime->diagnostics()) : Json::object({{"running", false}}));
}

Task<Reply> unclaimed_accounts_count_handler(ApiState state) {
    CO_TRY_ASSIGN(const auto count,
                  or_500(co_await state.db.count_unclaimed_accounts(), "count_unclaimed_accounts failed"));
    co_return json(Json::object({{"count", count}}));
}

Task<Reply> hidden_accounts_count_handler(ApiState state) {
    CO_TRY_ASSIGN(const auto hidden, or_500(co_await state.db.count_hidden_accounts(co_await owner_scope(state)),
                                            "count_hidden_accounts failed"));
    co_return json(Json::object({{"hidden", hidden}}));
}

Task<Reply> create_account_handler(ApiState state, AccountInput input) {
    const auto password = given_password(input);
    if (!password) {
        co_return refuse(Status::bad_request, "password is required when creating an account");
    }
    const auto account = account_from_input(input.id.value_or(Uuid::random()), input);
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto existing, or_500(co_await state.db.get_account(account.id)));
    if (existing) {
        co_return refuse(Status::conflict, "account with this id already exists");
    }
    CO_TRY(co_await store(state.db, account, owner, *password));
    co_return co_await apply_and_announce(state, account, *password);
}

Task<Reply> update_account_handler(ApiState state, AccountId id, AccountInput input) {
    const Owner owner = co_await owner_scope(state);
    CO_TRY_ASSIGN(const auto before, co_await account_of(state.db, id, owner));
    auto password = given_password(input);
    if (!password) {
        CO_TRY_ASSIGN(password, saved_password(before));
    }
    const auto account = account_from_input(id, input);
    CO_TRY(co_await store_change(state.db, account, owner, *password));
    if (password_key(before) != password_key(account)) {
        co_await forget_password_if_unused(state.db, password_key(before));
    }
    co_return co_await apply_and_announce(state, account, *password);
}

Task<Reply> delete_account_handler(ApiState state, AccountId id) {
    CO_TRY_ASSIGN(const auto account, co_await account_in_scope(state, id));
    co_await state.sip.shutdown_sip_runtime(id);
    const auto deleted = co_await state.db.delete_account(id);
    // This also stops a runtime that another request has started while the row was still there. The line is
    // forgotten also when the row stays: until it is connected or changed again, it is stopped.
    co_await state.sip.forget_account(id);
    CO_TRY(or_500(deleted));
    co_await forget_password_if_unused(state.db, password_key(account));
    state.bus.publish_change(DataEntity::Accounts);
    co_return no_content();
}

Task<Reply> connect_account_handler(ApiState state, AccountId id) {
    CO_TRY_ASSIGN(const auto account, co_await account_in_scope(state, id));
    if (!account.enabled) {
        co_return refuse(Status::conflict, "account is disabled — enable it before retrying");
    }
    CO_TRY_ASSIGN(auto password, saved_password(account));
    co_return json(co_await apply(state.sip, account, std::move(password)));
}

Task<Reply> claim_accounts_handler(ApiState state) {
    const Owner owner = state.platform.platform_account_id();
    if (!owner) {
        co_return refuse(Status::conflict, "sign in to the Tarnvel platform before claiming lines");
    }
    CO_TRY_ASSIGN(const auto claimed,
                  or_500(co_await state.db.claim_unclaimed_accounts(*owner), "claim_unclaimed_accounts failed"));
    if (claimed > 0) {
        co_await load_accounts_in_scope(state.sip);
        state.bus.publish_change(DataEntity::Accounts);
    }
    co_return json(Json::object({{"claimed", claimed}}));
}

} // namespace tarnvel::daemon
