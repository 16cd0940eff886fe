/*
 * Turns stored flow definitions and call events into the forms that leave the daemon. Definitions
 * lose their null members, while events become step items one by one, and those that can't be read
 * as a step are dropped.
 */
#include "daemon/flow/flow_json.h"

namespace tarnvel::daemon {
namespace {

// A value that is not a string becomes nothing, so a mistyped field is left out and doesn't spoil
// the step.
std::optional<std::string> text_of(const Json& json) {
    return std::optional<std::string>(json.as_string());
}

std::optional<platform::FlowStepItem> serialize_flow_step(const StoredEvent& event, Timestamp base) {
    const auto at = parse_rfc3339(event.at);
    if (!event.detail || !at) {
        return std::nullopt;
    }
    const Json& step = (*event.detail)["step"];
    // The kind is the one field a step can't do without; a detail of another shape, such as an
    // empty array, ends here too.
    const auto kind = text_of(step["detail"]);
    if (!kind) {
        return std::nullopt;
    }
    // An event from before the base is clamped to 0: 9.75 s against a base of 10.0009 s would give
    // -250 ms.
    return platform::FlowStepItem{.at_ms = std::max<int64_t>((*at - base) / 1ms, 0),
                                  .kind = *kind,
                                  .node = text_of((*event.detail)["node"]),
                                  .digit = text_of(step["digit"]),
                                  .secs = step["secs"].as_integer<int64_t>(),
                                  .target = text_of(step["target"]),
                                  .open = step["open"].as_bool(),
                                  .answered = step["answered"].as_bool()};
}

} // namespace

Json serialize_flow_definition(const StoredFlowDefinition& definition) {
    Json json = definition;
    // Only top-level members are removed, so a definition without an owner has no owner key at
    // all.
    std::erase_if(*json.as_object(), [](const Json::Member& member) { return member.second.is_null(); });
    return json;
}

std::vector<platform::FlowStepItem> serialize_flow_steps(std::span<const StoredEvent> events, Timestamp base) {
    std::vector<platform::FlowStepItem> steps;
    for (const StoredEvent& event : events) {
        if (auto step = serialize_flow_step(event, base)) {
            steps.push_back(std::move(*step));
        }
    }
    return steps;
}

} // namespace tarnvel::daemon
