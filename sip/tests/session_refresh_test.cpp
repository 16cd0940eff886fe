/*
 * Plays the far end of a call while the session timer loop runs beside it, and checks when
 * refreshes come and how the call ends. Each test sets up a call, starts the loop with meanwhile,
 * serves the requests in the order they should arrive and at last takes the loop's result. The
 * side that refreshes sends an INVITE at half the interval; the other side keeps a watchdog and
 * hangs up when refreshes stay away. Time is simulated, so waits of minutes are measured exactly.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "sip/session_refresh.h"
#include "sip/testing/far_end.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using testing::FarEnd;

Headers expires(std::string value) {
    return {{"Session-Expires", std::move(value)}};
}

/// The time since it was last asked.
class Stopwatch {
public:
    // Returns the time since the last reading and starts anew. The clock is read twice in one
    // expression, in no fixed order, which relies on simulated time standing still between the
    // two.
    Duration lap() { return now() - std::exchange(last_, now()); }

private:
    Instant last_ = now();
};

SIMULATED_TEST(SessionRefresh, ComesAtHalfTheGrantedIntervalAndEndsTheCallWhenRefused) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    // The loop has to run beside the script, because it waits for answers that the lines below
    // give. Its end reason is collected with take.
    const auto ended = peer.meanwhile(session_timer_loop(co_await peer.call_out(expires("30")), {}));
    Stopwatch watch;

    // The granted 30 is raised to 90, so the first refresh asks for 90 and comes after 45 s. The
    // answer grants 110, which moves the next one to 55 s.
    EXPECT_EQ((co_await peer.serve_invite(status::ok, expires("110"))).headers.get("Session-Expires"),
              "90;refresher=uac");
    EXPECT_EQ(watch.lap(), 45s);
    // A 491 means that two requests crossed, not that the call is refused. The refresh is repeated
    // after a random wait of 2.1 to 4 s, the range that SIP gives to the side that made the call.
    co_await peer.serve_invite(status::request_pending);
    EXPECT_EQ(watch.lap(), 55s);
    EXPECT_EQ((co_await peer.serve_invite(status::ok)).headers.get("Session-Expires"), "110;refresher=uac");
    EXPECT_THAT(watch.lap(), ::testing::AllOf(::testing::Ge(2100ms), ::testing::Le(4s)));
    // The 200 before this named no interval, and the 110 stayed in force, hence 55 s again. This
    // refusal is final: a BYE follows and the loop reports RefreshFailed.
    co_await peer.serve_invite(status::not_acceptable_here);
    EXPECT_EQ(watch.lap(), 55s);
    co_await peer.serve(method::bye, status::ok);
    EXPECT_EQ(co_await ended.take(), SessionEndReason::RefreshFailed);
    co_await peer.stop();
}

SIMULATED_TEST(SessionRefresh, ThatGetsNoFinalAnswerEndsTheCallWithBye) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const auto ended = peer.meanwhile(session_timer_loop(co_await peer.call_in(expires("90")), {}));
    // A provisional 100 stops the repeats but settles nothing. The refresh is given up with a
    // CANCEL, and as no final answer to the INVITE follows, the call ends with a BYE.
    co_await peer.serve(method::invite, status::trying);
    co_await peer.serve(method::cancel, status::ok);
    co_await peer.serve(method::bye, status::ok);
    EXPECT_EQ(co_await ended.take(), SessionEndReason::DialogGone);
    co_await peer.stop();
}

// RFC 4028 section 10: a refresh answered 408 on the path, or not at all, ends the call with a BYE, in case the far
// end can still hear it; a far end that no longer knows the dialog (481) is owed none. A refusal says so in the log.
SIMULATED_TEST(SessionRefresh, ThatFindsNobodySaysGoodbyeUnlessTheDialogIsForgotten) {
    struct Case {
        std::optional<StatusCode> status;
        SessionEndReason outcome;
        DialogEnd end;
        size_t warned;
    };
    const Case cases[] = {
        {status::call_does_not_exist, SessionEndReason::RefreshFailed, DialogEnd::Lost, 1},
        {status::request_timeout, SessionEndReason::RefreshFailed, DialogEnd::TimedOut, 1},
        {std::nullopt, SessionEndReason::DialogGone, DialogEnd::TimedOut, 0},
    };
    for (const auto& [status, outcome, end, warned] : cases) {
        // Made anew for each case, so the count of warnings starts from zero.
        const LogCapture log;
        FarEnd peer(co_await asio::this_coro::executor);
        co_await peer.start();
        const auto call = co_await peer.call_in(expires("90"));
        const auto ended = peer.meanwhile(session_timer_loop(call, {}));
        if (status) {
            co_await peer.serve_invite(*status);
        } else {
            // The INVITE and its repeats come before its end.
            for (int sent = 0; sent < 7; ++sent) {
                // Unanswered over UDP, an INVITE is repeated at doubling gaps from 0.5 s until 32
                // s have passed: at 0, 0.5, 1.5, 3.5, 7.5, 15.5 and 31.5 s, which makes seven.
                co_await peer.expect_request(method::invite);
            }
        }
        if (end == DialogEnd::TimedOut) {
            co_await peer.serve(method::bye, status::ok);
        }
        EXPECT_EQ(co_await ended.take(), outcome) << status.value_or(0);
        EXPECT_EQ(call->end_reason(), end) << status.value_or(0);
        EXPECT_EQ(log.count("session refresh rejected; hanging up"), warned);
        // Catches a BYE that should not come after a 481, and a second one in the other two cases.
        EXPECT_THAT(co_await peer.arrivals_within(1min), ::testing::IsEmpty());
        co_await peer.stop();
    }
}

SIMULATED_TEST(SessionWatchdog, FollowsTheIntervalOfTheLastUpdate) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    // Here uas is the far end, which was called, so our side only watches. The watchdog fires a
    // third of the interval before its end, 32 s at most. For 91 s that is shortly after second
    // 60, so the update below comes just in time.
    const auto ended = peer.meanwhile(session_timer_loop(co_await peer.call_out(expires("91;refresher=uas")), {}));
    co_await sleep_for(60s, {});
    peer.send_request(method::update, {{"Supported", "timer"}, {"Session-Expires", "300"}});
    EXPECT_EQ((co_await peer.expect_response(status::ok)).headers.get("Session-Expires"), "300;refresher=uac");
    Stopwatch watch;
    co_await sleep_for(250s, {});
    co_await peer.serve(method::bye, status::ok);
    // 300 s less the 32 s margin. The old interval of 91 s would have ended the call long before.
    EXPECT_EQ(watch.lap(), 268s);
    EXPECT_EQ(co_await ended.take(), SessionEndReason::Expired);
    co_await peer.stop();
}

SIMULATED_TEST(SessionWatchdog, TakesTheRefreshesOverFromAPeerThatNoLongerSupportsThem) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const StopSource stop;
    const auto ended =
        peer.meanwhile(session_timer_loop(co_await peer.call_out(expires("90;refresher=uas")), stop.token()));
    co_await sleep_for(30s, {});
    peer.send_request(method::update);
    // The same word now names the other side: in the answer to the peer's UPDATE, uas is us. The
    // request did not list timer as supported, so the peer cannot be left with the refreshes.
    EXPECT_EQ((co_await peer.expect_response(status::ok)).headers.get("Session-Expires"), "90;refresher=uas");
    // The first refresh comes when the watchdog would have hung up.
    Stopwatch watch;
    // The update came at second 30 and renewed the interval. The watchdog was due 90 - 30 = 60 s
    // later, but the refresh arrives 30 s after the update, as the watch shows; from then on it is
    // half of 90 s.
    for (const Duration lap : {30s, 45s}) {
        co_await peer.serve_invite(status::ok);
        EXPECT_EQ(watch.lap(), lap);
    }
    stop.request();
    EXPECT_EQ(co_await ended.take(), SessionEndReason::Cancelled);
    co_await peer.stop();
}

SIMULATED_TEST(SessionWatchdog, BecomesTheRefresherWhenAHoldIsAnsweredWithoutATimer) {
    FarEnd peer(co_await asio::this_coro::executor);
    co_await peer.start();
    const StopSource stop;
    const auto call = co_await peer.call_out(expires("90;refresher=uas"));
    const auto ended = peer.meanwhile(session_timer_loop(call, stop.token()));
    // Putting the call on hold sends an INVITE that the next line must answer, so it cannot be
    // awaited here.
    peer.meanwhile(call->set_hold(true));
    co_await peer.serve_invite(status::ok);
    Stopwatch watch;
    co_await peer.serve_invite(status::ok);
    EXPECT_EQ(watch.lap(), 45s);

    stop.request();
    EXPECT_EQ(co_await ended.take(), SessionEndReason::Cancelled);
    // Cancelling ends the timer and not the call: neither a refresh nor a BYE follows.
    EXPECT_THAT(co_await peer.arrivals_within(1h), ::testing::IsEmpty());
    co_await peer.stop();
}

} // namespace
} // namespace tarnvel::sip
