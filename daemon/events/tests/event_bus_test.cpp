/*
 * Checks what a slow subscriber receives with and without a limit, also after the bus is gone, and
 * the exact JSON text of several events. All publishing is done before the first receive, so the
 * numbers do not depend on timing.
 */
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "daemon/events/event_bus.h"

namespace tarnvel::daemon {
namespace {

using namespace testing;

uint16_t status_of(const std::optional<Delivery>& delivery) {
    return std::get<event::CallRejected>(*must(delivery).event).status;
}

ASYNC_TEST(EventBus, ABurstCostsAnOrdinarySubscriberTheOldestAndALosslessOneNothing) {
    std::optional<EventBus> bus(std::in_place);
    // Published before anyone subscribes, so neither subscriber may see status 0.
    bus->publish(event::CallRejected{.status = 0});
    auto ordinary = bus->subscribe();
    auto lossless = bus->subscribe_lossless(is_one_of<event::CallRejected>);
    // Takes a place in the ordinary inbox, but the lossless filter turns it away.
    bus->publish_change(DataEntity::Calls);
    for (uint16_t status = 1; status <= 100; ++status) {
        bus->publish(event::CallRejected{.status = status});
    }
    // Closes the bus with events unread; they must still be received.
    bus.reset();

    // 101 events came in and 64 fit, so 37 were lost: the change and statuses 1 to 36.
    EXPECT_EQ(must(co_await ordinary.receive()).missed, 37U);
    for (uint16_t status = 1; status <= 100; ++status) {
        EXPECT_EQ(status_of(co_await lossless.receive()), status);
        if (status > 36) {
            EXPECT_EQ(status_of(co_await ordinary.receive()), status);
        }
    }
    // Closed and empty, the inbox gives nothing at once instead of waiting.
    EXPECT_FALSE(co_await ordinary.receive());
    EXPECT_FALSE(co_await lossless.receive());
}

TEST(BusEvent, HasItsKindFirstAndLeavesOutWhatIsAbsent) {
    const Timestamp at = must(parse_rfc3339("2025-03-01T12:00:00.5Z"));
    for (
        const auto& [event, text] : std::vector<std::pair<BusEvent, std::string>>{
            {event::IncomingCall{.from = "a", .at = at},
             R"({"kind":"incoming_call","id":ID,"account_id":ID,"from":"a","at":AT})"},
            {event::IncomingCall{.owner_account_id = "o", .from = "", .flow_answering = true, .at = at},
             R"({"kind":"incoming_call","id":ID,"account_id":ID,"owner_account_id":"o","from":"","flow_answering":true,"at":AT})"},
            {event::CallStateChanged{.state = CallState::Ended, .at = at, .reason = CallEndReason::HangupRemote},
             R"({"kind":"call_state_changed","id":ID,"state":"ended","at":AT,"reason":"hangup_remote"})"},
            {event::CallFlowStep{
                 .flow_id = "f", .node = "n", .node_kind = "menu", .step = flow_step::MenuChoice{"2"}, .at = at},
             R"({"kind":"call_flow_step","id":ID,"account_id":ID,"flow_id":"f","node":"n","node_kind":"menu",)"
             R"("step":{"detail":"menu_choice","digit":"2"},"at":AT})"},
            {event::DtmfSent{.digit = "#", .transport = DtmfMethod::Rfc4733, .at = at},
             R"({"kind":"dtmf_sent","call_id":ID,"digit":"#","transport":"rfc4733","at":AT})"},
        }) {
        // ID and AT stand for the all-zero id of a default-built event and the fixed time, whose
        // half second must survive as .5.
        EXPECT_EQ(event_json(event).dump(),
                  replace_all(replace_all(text, "ID", R"("00000000-0000-0000-0000-000000000000")"), "AT",
                              R"("2025-03-01T12:00:00.5Z")"));
    }
}

} // namespace
} // namespace tarnvel::daemon
