/*
 * Stores the pushed secrets in one batch, and only then restores the sign-in and loads the
 * accounts that rely on them.
 */
#include "daemon/api/secrets_push.h"

#include "daemon/sip/account_load.h"

namespace tarnvel::daemon {

Task<Reply> push_secrets_handler(ApiState state, SecretsPush body) {
    const auto accounts = co_await state.db.list_accounts();
    Secrets batch;
    // A failed listing counts as no accounts here, so the platform credential is still stored and
    // the sign-in restored before the failure is answered.
    for (const SipAccountSettings& account : accounts.value_or(std::vector<SipAccountSettings>())) {
        if (const auto pushed = body.secrets.find(account.id.to_string()); pushed != body.secrets.end()) {
            // The push names an account by id, the store by username and domain.
            batch[sip_password_key(account.username, account.domain)] = pushed->second;
        }
    }
    const auto credential = body.secrets.find(platform_token_key);
    const bool has_credential = credential != body.secrets.end();
    if (has_credential) {
        batch.insert(*credential);
    }
    put_secrets(std::move(batch));

    if (has_credential) {
        co_await state.platform.restore_session();
    } else {
        state.platform.mark_restored();
    }
    // Without the accounts the passwords were dropped, and the app has to push them again.
    CO_TRY(or_500(accounts, "list_accounts failed"));
    co_await load_accounts_in_scope(state.sip);
    co_return no_content();
}

} // namespace tarnvel::daemon
