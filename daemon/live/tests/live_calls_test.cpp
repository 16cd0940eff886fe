/*
 * Publishes events and checks what LiveCalls reports, with no fold_live_calls task running, so the
 * reads themselves have to drain the queue.
 */
#include "daemon/live/live_calls.h"

#include <gtest/gtest.h>

namespace tarnvel::daemon {
namespace {

TEST(LiveCalls, FollowsACallFromItsAnnouncementToItsEndThroughABurst) {
    const EventBus bus;
    const LiveCalls live(bus);
    const CallId id = Uuid::random();
    const Timestamp answered = utc_now();
    // A state change for an id that was never announced must not create an entry.
    bus.publish(event::CallStateChanged{Uuid::random(), CallState::Active});
    EXPECT_FALSE(live.has_live_calls());

    bus.publish(event::IncomingCall{.id = id, .from = "sip:ann@example.test"});
    bus.publish(event::CallAudioStarted{id, CodecKind::Pcma});
    // The times run from answered to answered + 99 s, and only the first may end up in
    // answered_at.
    for (int i = 0; i < 100; ++i) {
        bus.publish(event::CallStateChanged{id, CallState::Active, answered + i * 1s});
    }
    const LiveCall call = live.list().at(0);
    EXPECT_EQ(call.state, CallState::Active);
    EXPECT_EQ(call.answered_at, answered);
    EXPECT_EQ(call.codec, CodecKind::Pcma);

    bus.publish(event::CallStateChanged{id, CallState::Ended});
    EXPECT_FALSE(live.has_live_calls());
}

} // namespace
} // namespace tarnvel::daemon
