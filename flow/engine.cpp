/*
 * Walks a flow node by node: `to_the_end` enters the node that `id_` names, performs it through
 * the host, and then either ends with an outcome or lets `follow_exit` move `id_` on. The
 * `perform` overloads await their effects one after another and record a step only once its effect
 * has succeeded. Failures travel up as FlowEngineError, and `run_flow` turns them into the run's
 * outcome and error.
 */
#include "flow/engine.h"

#include "flow/hours.h"
#include "flow/quoting.h"

namespace tarnvel::flow {
namespace {

/// Validation lets a menu lead back to an earlier node, so only this ends a caller's going round.
constexpr uint32_t max_nodes_entered = 100;

struct FlowEngineError {
    /// Implicit, so that trying an effect is all that a node has to do about its failure.
    FlowEngineError(const Error& effect)
        : outcome(FlowOutcome::Aborted), text(fmt::format("effect failed: {}", effect)) {}
    // Explicit, so that a plain string is not taken for a defect by conversion. Aborted stands for
    // failed effects and stops, Defect for what is wrong with the flow itself.
    explicit FlowEngineError(std::string defect) : outcome(FlowOutcome::Defect), text(std::move(defect)) {}

    const std::string& message() const { return text; }

    FlowOutcome outcome;
    std::string text;
};

/// How a node is left: by the exit of this name, or with the run's end.
using Leave = std::variant<std::string, FlowOutcome>;
using Performed = Task<Result<Leave, FlowEngineError>>;

// Greeting, hours and message nodes fall to the last case, as a newly added kind would without a
// compile error.
FlowActivity activity_of(const Node& node) {
    return std::visit(Overloaded{
                          [](const node::Menu&) { return FlowActivity::Menu; },
                          [](const node::Ring&) { return FlowActivity::Ringing; },
                          [](const node::Transfer&) { return FlowActivity::Transferring; },
                          [](const node::Hangup&) { return FlowActivity::Ending; },
                          [](const auto&) { return FlowActivity::Speaking; },
                      },
                      node);
}

class Walk {
public:
    // The entry is looked up only when it is entered, so one that names no node ends the run as a
    // defect, just as a dangling exit does.
    Walk(const Flow& flow, FlowHost& host, FlowRun& run, StopToken stop)
        : flow_(flow), host_(host), run_(run), stop_(std::move(stop)), id_(flow.entry) {}

    Task<Result<FlowOutcome, FlowEngineError>> to_the_end() {
        // The hundredth node may still end the run. Only when its exit has been followed too does
        // the loop fall through to the defect, so two menus that lead to each other are entered 50
        // times each.
        for (uint32_t entered = 0; entered < max_nodes_entered; ++entered) {
            CO_TRY(check_not_stopped());
            CO_TRY_ASSIGN(const Node* node, enter_node());
            CO_TRY_ASSIGN(const Leave leave,
                          co_await std::visit([&](const auto& kind) { return perform(kind); }, *node));
            if (const auto* outcome = std::get_if<FlowOutcome>(&leave)) {
                co_return *outcome;
            }
            CO_TRY(follow_exit(*node, std::get<std::string>(leave)));
        }
        co_return fail(
            FlowEngineError(fmt::format("step cap {} exceeded — cycle in an unvalidated flow?", max_nodes_entered)));
    }

private:
    // Fails with a plain Error, which the implicit constructor of FlowEngineError marks as
    // Aborted. `run_flow` relies on that to tell a stop from a defect.
    Result<> check_not_stopped() const { return stop_.requested() ? Result<>(fail("stopped")) : Result<>(); }

    Result<const Node*, FlowEngineError> enter_node() {
        const auto found = flow_.nodes.find(id_);
        if (found == flow_.nodes.end()) {
            return fail(FlowEngineError(fmt::format("node {} not found", in_quotes(id_))));
        }
        kind_ = kind_name(found->second);
        host_.set_current_node(id_, kind_);
        host_.emit_flow_event(activity_of(found->second));
        return &found->second;
    }

    Result<void, FlowEngineError> follow_exit(const Node& node, const std::string& name) {
        const auto found = exits_of(node).find(name);
        if (found == exits_of(node).end()) {
            return fail(FlowEngineError(fmt::format("node {} has no {} exit", in_quotes(id_), in_quotes(name))));
        }
        // Moved on only after the node has been performed, because `record_step` stamps its steps
        // with the current `id_` and `kind_`.
        id_ = found->second;
        return {};
    }

    void record_step(StepDetail detail) {
        // Held at zero or more before the cast, since a negative count would wrap round to a huge
        // unsigned number. Parts of a millisecond are dropped: 1999.6 ms becomes 1999.
        const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(std::max(now() - run_.started, Duration()));
        run_.steps.push_back({id_, kind_, std::move(detail), static_cast<uint64_t>(elapsed.count())});
    }

    Performed perform(const node::Greeting& greeting) {
        CO_TRY(co_await host_.play_prompt(greeting.prompt));
        record_step(step::Spoke{});
        co_return "next";
    }

    Performed perform(const node::Hours& hours) {
        const auto status = hours_open_at(hours, host_.start_time());
        if (!status) {
            // A zone, date or time that cannot be read is the flow's own fault, so this becomes a
            // defect and not an aborted effect.
            co_return fail(FlowEngineError(
                fmt::format("hours evaluation at {} failed: {}", in_quotes(id_), status.error().message())));
        }
        const bool open = *status == HoursStatus::Open;
        record_step(step::Hours{open});
        co_return open ? "open" : "closed";
    }

    Performed perform(const node::Menu& menu) {
        bool saw_invalid_key = false;
        uint64_t retries_left = menu.retries;
        // Plays the prompt at most once more than `retries`: twice for 1, once for 0. The
        // condition tests the count before lowering it, so the unsigned wrap after 0 is never
        // read.
        do {
            CO_TRY(check_not_stopped());
            CO_TRY(co_await host_.play_prompt(menu.prompt));
            // A prompt that succeeds does not tell whether a stop came while it played, so this is
            // asked again before the next effect begins.
            CO_TRY(check_not_stopped());
            CO_TRY_ASSIGN(const std::optional<char> pressed, co_await host_.collect_digit(menu.timeout_secs));
            if (pressed) {
                const std::string key(1, *pressed);
                if (menu.options.contains(key)) {
                    record_step(step::MenuChoice{key});
                    // The key is also the name of the exit: pressing "2" leaves by the exit "2",
                    // which the node must have besides the option.
                    co_return key;
                }
                // Stays set through later attempts, so a wrong key followed by silence still
                // leaves by `invalid` and not by `no_input`.
                saw_invalid_key = true;
            }
        } while (retries_left-- > 0);
        record_step(saw_invalid_key ? StepDetail(step::MenuInvalid{}) : step::MenuNoInput{});
        co_return saw_invalid_key ? "invalid" : "no_input";
    }

    Performed perform(const node::Ring& ring) {
        CO_TRY_ASSIGN(const bool answered, co_await host_.ring_human(ring.timeout_secs));
        record_step(step::Ring{answered});
        // An answered ring ends the run and needs no exit. Only `no_answer` is looked up among the
        // node's exits.
        co_return answered ? Leave(FlowOutcome::Answered) : "no_answer";
    }

    Performed perform(const node::Message& message) {
        CO_TRY(co_await host_.play_prompt(message.prompt));
        record_step(step::Spoke{});
        CO_TRY(check_not_stopped());
        CO_TRY_ASSIGN(const uint32_t secs, co_await host_.take_message(message.max_secs, message.tone));
        record_step(step::MessageRecorded{secs});
        co_return FlowOutcome::MessageLeft;
    }

    Performed perform(const node::Transfer& transfer) {
        CO_TRY(co_await host_.flow_transfer(transfer.target));
        record_step(step::Transferred{transfer.target});
        co_return FlowOutcome::Transferred;
    }

    Performed perform(const node::Hangup& hangup) {
        CO_TRY(co_await host_.flow_hangup(hangup.prompt));
        record_step(step::HungUp{});
        co_return FlowOutcome::HungUp;
    }

    const Flow& flow_;
    FlowHost& host_;
    FlowRun& run_;
    StopToken stop_;
    std::string id_;
    std::string kind_;
};

} // namespace

Task<> run_flow(const Flow& flow, FlowHost& host, FlowRun& run, StopToken stop) {
    Walk walk(flow, host, run, stop);
    const auto ended = co_await walk.to_the_end();
    // A failure that is Aborted while a stop is requested leaves the run untouched: still Defect
    // and without an error, which is what `abandoned()` looks for. A defect found during a stop is
    // recorded all the same, and so is an outcome that was reached.
    if (ended) {
        run.outcome = *ended;
    } else if (const bool interrupted = ended.error().outcome == FlowOutcome::Aborted && stop.requested();
               !interrupted) {
        run.outcome = ended.error().outcome;
        run.error = ended.error().text;
    }
}

} // namespace tarnvel::flow
