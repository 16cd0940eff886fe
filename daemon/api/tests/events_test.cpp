/*
 * Tests the server-sent event stream that feeds bus events to a client: keep-alives in silence,
 * delivery of events, catching up after a lag, and both ways of ending. Time is simulated in the
 * first test, so its waits can be compared exactly.
 */
#include "base/async/task_group.h"
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "daemon/api/events.h"

namespace tarnvel::daemon {
namespace {

using testing::must;

Task<> publish_every(Duration period, int times, EventBus bus) {
    for (int i = 0; i < times; ++i) {
        co_await sleep_for(period, {});
        bus.publish_change(DataEntity::Calls);
    }
}

size_t messages_in(std::string_view piece) {
    size_t count = 0;
    // Counts messages rather than pieces, because one piece may carry several.
    for (size_t at = piece.find("data: "); at != std::string_view::npos; at = piece.find("data: ", at + 1)) {
        ++count;
    }
    return count;
}

SIMULATED_TEST(EventStream, KeepsAliveOnlyAfterFifteenQuietSecondsAndEndsWithTheBus) {
    const testing::LogCapture log;
    // Held in an optional so that the test can destroy the bus while the stream is still open.
    std::optional<EventBus> bus(std::in_place);
    http::BodyStream stream = sse_event_stream(bus->subscribe());
    const auto next = [&]() -> Task<std::optional<std::string>> { co_return must(co_await stream.next({})); };

    Instant start = now();
    EXPECT_EQ(co_await next(), ":\n\n");
    EXPECT_EQ(now() - start, 15s);

    TaskGroup tasks(co_await asio::this_coro::executor);
    // Ten seconds between events is less than the fifteen of a keep-alive, so the next three
    // pieces must all be events.
    tasks.spawn("publisher", publish_every(10s, 3, *bus));
    for (int i = 0; i < 3; ++i) {
        const auto piece = co_await next();
        EXPECT_TRUE(piece && piece->starts_with(R"(data: {"kind":"data_changed","entity":"calls","at":")") &&
                    piece->ends_with("\"}\n\n"))
            << piece.value_or("(end)");
    }
    co_await tasks.join();
    // The quiet time counts from the last event, not from the previous keep-alive.
    start = now();
    EXPECT_EQ(co_await next(), ":\n\n");
    EXPECT_EQ(now() - start, 15s);

    // A client that fell behind is sent what the bus still holds, oldest first.
    for (uint16_t status = 1; status <= 100; ++status) {
        bus->publish(event::CallRejected{.status = status});
    }
    std::string rest = (co_await next()).value_or("");
    // Published after the first read of the backlog, which is how one message more than the
    // capacity can arrive.
    bus->publish_change(DataEntity::Flows);
    bus.reset();
    while (const auto piece = co_await next()) {
        rest += *piece;
    }
    // Of statuses 1 to 100 the last 64, 37 to 100, survive; the flows change makes 65.
    EXPECT_EQ(messages_in(rest), EventBus::capacity + 1);
    EXPECT_TRUE(rest.starts_with(R"(data: {"kind":"call_rejected","id":)") && rest.contains(R"("status":37,)") &&
                !rest.contains(R"("status":36,)") && rest.ends_with("\"}\n\n") && rest.contains(R"("entity":"flows")"))
        << rest.substr(0, 200);
    EXPECT_EQ(log.count("SSE subscriber lagged"), 1);
}

ASYNC_TEST(EventStream, EndsAtTheServersStop) {
    const EventBus bus;
    http::BodyStream stream = sse_event_stream(bus.subscribe());
    const StopSource stopping;
    // Requested before the first read, so the stream must end at once instead of waiting for a
    // keep-alive.
    stopping.request();
    EXPECT_EQ(must(co_await stream.next(stopping.token())), std::nullopt);
}

} // namespace
} // namespace tarnvel::daemon
