#include "daemon/sip/account_load.h"

#include "base/async/task_group.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice"};

} // namespace

Task<> load_accounts_in_scope(SipManager sip) {
    const Owner owner = sip.services().platform.platform_account_id();
    // Side by side, so that a server that does not answer holds up no other line, and the previous user's lines
    // leave their providers while this user's come up.
    TaskGroup lines(co_await asio::this_coro::executor);
    lines.spawn("SIP accounts outside the scope", sip.stop_lines_outside(owner));
    const auto accounts = co_await sip.services().db.list_accounts_scoped(owner);
    if (!accounts) {
        logger.warn("could not load accounts — starting with none", {{"err", accounts.error()}});
    } else if (accounts->empty()) {
        logger.info("no SIP accounts in scope — open the Settings page to configure");
    }
    for (const SipAccountSettings& account : accounts.value_or(std::vector<SipAccountSettings>())) {
        if (account.enabled) {
            lines.spawn("SIP account", sip.start_account_with_saved_password(account));
        }
    }
    co_await lines.join();
}

Task<> account_reload_task(SipManager sip, EventSubscription events, StopToken stop) {
    // Each change of user is acted on at once, not after the previous user's lines have reached their servers.
    TaskGroup loads(co_await asio::this_coro::executor);
    while (const auto delivery = co_await events.receive(stop)) {
        if (delivery->may_have_changed(DataEntity::PlatformSession)) {
            loads.spawn("SIP account reload", load_accounts_in_scope(sip));
        }
    }
    co_await loads.join();
}

} // namespace tarnvel::daemon
