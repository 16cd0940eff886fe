#include "daemon/sync/flow_trace.h"

#include "daemon/flow/flow_json.h"
#include "daemon/sync/context.h"

namespace tarnvel::daemon {
namespace {

using platform::FlowStepItem;
using Trace = std::vector<FlowStepItem>;

constexpr uint32_t step_limit = 200;
/// An earlier answer is the flow's own.
constexpr int64_t earliest_take_over_ms = 1000;
/// A ring step this near to the answer tells of it already.
constexpr int64_t ring_tolerance_ms = 2000;

EventQuery oldest_events(CallId call_id, std::string kind, uint32_t limit) {
    return {.call_id = call_id, .kinds = std::move(kind), .order = "asc", .limit = limit};
}

/// The user may take a call over at any point of its flow, which leaves no step of its own.
void add_answer_step(Trace& trace, int64_t at_ms) {
    const auto tells_of_it = [&](const FlowStepItem& step) {
        return step.kind == "ring" && std::abs(step.at_ms - at_ms) <= ring_tolerance_ms;
    };
    if (at_ms >= earliest_take_over_ms && std::ranges::none_of(trace, tells_of_it)) {
        const auto later = std::ranges::find_if(trace, [&](const FlowStepItem& step) { return step.at_ms > at_ms; });
        trace.insert(later, {.at_ms = at_ms, .kind = "answered"});
    }
}

} // namespace

Task<Trace> read_flow_trace(Db db, CallRecord call, std::string owner) {
    if (!call.flow_id && !call.flow_name) {
        co_return Trace();
    }
    const auto steps = co_await db.query_events(owner, oldest_events(call.id, "call_flow_step", step_limit));
    if (!steps) {
        sync_logger.warn("reading flow steps failed — syncing call without its trace",
                         {{"call_id", call.id}, {"err", steps.error().chain()}});
    }
    if (!steps || steps->empty()) {
        co_return Trace();
    }
    const auto base = call.answer_at.and_then(parse_rfc3339).or_else([&] { return parse_rfc3339(steps->front().at); });
    if (!base) {
        sync_logger.warn("no parsable answer time — syncing call without its trace", {{"call_id", call.id}});
        co_return Trace();
    }

    Trace trace = serialize_flow_steps(*steps, *base);
    const auto answers = co_await db.query_events(owner, oldest_events(call.id, "call_answered", 1));
    if (const auto answered = answers && !answers->empty() ? parse_rfc3339(answers->front().at) : std::nullopt) {
        add_answer_step(trace, (*answered - *base) / 1ms);
    }
    co_return trace;
}

} // namespace tarnvel::daemon
