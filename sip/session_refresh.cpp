#include "sip/session_refresh.h"

#include "base/log.h"

namespace tarnvel::sip {
namespace {

constexpr Logger logger{"tarnvel_sip::session_timer"};

/// The BYE of a lapsed session leaves this much ahead of its end, or a third of the interval if that is less.
constexpr uint32_t bye_lead_secs = 32;

Instant next_due(const SessionTimer& timer) {
    const uint32_t interval = timer.interval_secs;
    return now() +
           saturating_seconds(timer.we_are_refresher ? interval / 2 : interval - std::min(bye_lead_secs, interval / 3));
}

/// False when the stop came first.
Task<bool> wait_until_due(const SipCall& call, Instant due, StopToken stop) {
    for (;;) {
        co_await wait_any(stop, call.session_refreshed(), due);
        if (stop.requested() || !call.session_refreshed().consume()) {
            co_return !stop.requested();
        }
        const SessionTimer& timer = *call.session_timer();
        if (timer.we_are_refresher) {
            // The peer need not count a hold as a refresh, so ours is never put off.
            due = std::min(due, next_due(timer));
        } else {
            logger.debug("peer refreshed session; watchdog deadline reset");
            due = next_due(timer);
        }
    }
}

Task<SessionEndReason> hang_up(SipCall& call, SessionEndReason reason, std::string_view after) {
    if (const auto sent = co_await call.send_bye(); !sent) {
        logger.warn(fmt::format("BYE after {} failed: {}", after, sent.error()));
    }
    co_return reason;
}

} // namespace

Task<SessionEndReason> session_timer_loop(std::shared_ptr<SipCall> call, StopToken stop) {
    using enum SessionEndReason;
    const StopSource over{stop, call->end_token()};
    const auto timer = [&] { return *call->session_timer(); };
    for (Instant due = next_due(timer()); co_await wait_until_due(*call, due, over.token());) {
        if (!timer().we_are_refresher) {
            logger.info("session lapsed without refresh; sending BYE", {{"interval_secs", timer().interval_secs}});
            co_return co_await hang_up(*call, Expired, "session expiry");
        }
        // A refusal that ends the dialog (481, 408) is a refusal all the same, and the refresh's own end says
        // goodbye where a BYE is owed; once our own hang-up has begun, or something else has ended the call, there
        // is nothing left to refresh.
        const auto response = co_await call->refresh_session();
        const auto end = call->end_reason();
        const bool ended_otherwise =
            call->end_token().requested() && end != DialogEnd::Lost && end != DialogEnd::TimedOut;
        if (stop.requested() || ended_otherwise || (!response && response.error() == NoResponse::CallEnded)) {
            break;
        }
        if (!response) {
            logger.debug("dialog no longer confirmed; session timer standing down");
            co_return co_await hang_up(*call, DialogGone, "unanswered refresh");
        }
        if (response->is_success()) {
            logger.debug("session refresh accepted", {{"interval_secs", timer().interval_secs}});
            due = next_due(timer());
        } else if (response->status == status::request_pending) {
            due = now() + wait_after_crossing(call->side());
        } else {
            logger.warn("session refresh rejected; hanging up", {{"status", response->status}});
            co_return co_await hang_up(*call, RefreshFailed, "rejected refresh");
        }
    }
    co_return Cancelled;
}

} // namespace tarnvel::sip
