#include "daemon/sip/account_load.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice"};

} // namespace

Task<> load_accounts_in_scope(SipManager sip) {
    const Db& db = sip.services().db;
    const auto accounts = co_await db.list_accounts_scoped(sip.services().platform.platform_account_id());
    if (!accounts) {
        logger.warn("could not load accounts — starting with none", {{"err", accounts.error()}});
        co_return;
    }
    if (accounts->empty()) {
        logger.info("no SIP accounts in scope — open the Settings page to configure");
    }
    for (const SipAccountSettings& listed : *accounts) {
        // The account before this one may have taken half a minute, in which this one was edited or deleted.
        const auto account = (co_await db.get_account(listed.id)).value_or(listed);
        if (account && account->enabled) {
            co_await sip.start_account_with_saved_password(*account);
        }
    }
}

Task<> account_reload_task(SipManager sip, EventSubscription events, StopToken stop) {
    while (const auto delivery = co_await events.receive(stop)) {
        if (delivery->may_have_changed(DataEntity::PlatformSession)) {
            co_await load_accounts_in_scope(sip);
        }
    }
}

} // namespace tarnvel::daemon
