#pragma once

#include "base/async/clock.h"
#include "base/async/stop.h"
#include "flow/document.h"
#include "flow/trace.h"

namespace tarnvel::flow {

struct FlowStep {
    std::string node;
    std::string kind;
    StepDetail detail;
    /// Since the run's `started`.
    uint64_t at_ms;
};

/// The record of one run. Its owner makes it, and the engine fills it in as it walks.
struct FlowRun {
    explicit FlowRun(const Flow& flow) : flow_id(flow.id), flow_version(flow.version) {}

    /// The run was stopped before it came to an end, good or bad.
    bool abandoned() const { return outcome == FlowOutcome::Defect && !error; }

    std::string flow_id;
    uint64_t flow_version;
    Instant started = now();
    std::vector<FlowStep> steps;
    FlowOutcome outcome = FlowOutcome::Defect;
    std::optional<std::string> error;
};

/// What a running flow asks of its call, one thing at a time. An effect that the run's stop interrupts fails.
class FlowHost {
public:
    virtual ~FlowHost() = default;

    /// The one moment at which every hours node of the run is judged.
    virtual Timestamp start_time() const = 0;

    virtual void set_current_node(std::string id, std::string kind) = 0;
    virtual void emit_flow_event(FlowActivity activity) = 0;

    /// Plays it to its end.
    virtual Task<Result<>> play_prompt(Prompt prompt) = 0;
    /// One of "0" to "9", "*" and "#", or nothing when none came in time.
    virtual Task<Result<std::optional<char>>> collect_digit(uint64_t timeout_secs) = 0;
    /// Whether the owner picked up.
    virtual Task<Result<bool>> ring_human(uint64_t timeout_secs) = 0;
    /// The length of the message in whole seconds.
    virtual Task<Result<uint32_t>> take_message(uint64_t max_secs, Tone tone) = 0;
    virtual Task<Result<>> flow_transfer(std::string target) = 0;
    virtual Task<Result<>> flow_hangup(std::optional<Prompt> prompt) = 0;
};

/// Walks the flow, which need not be valid, until it ends or fails. All three outlive the task.
///
/// The stop abandons the run: no further effect is begun, and the one in progress counts only if it still succeeds,
/// as a message does whose caller has hung up.
Task<> run_flow(const Flow& flow, FlowHost& host, FlowRun& run, StopToken stop = {});

} // namespace tarnvel::flow
