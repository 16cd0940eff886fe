/*
 * Runs small flow documents through `run_flow` against a scripted host and compares what the host
 * was asked, the steps recorded, the outcome and the error. A table row pairs a document with a
 * script, and `expect_runs` builds a fresh host and run for each row, so nothing carries over. An
 * effect logs itself, then waits one second, so the log gives the order and the step times show
 * which effects were waited for. A stop comes from the host itself in the middle of an effect and
 * reaches the engine through the token given to `run_flow`.
 */
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "flow/engine.h"
#include "flow/testing/documents.h"

#include <gmock/gmock.h>

namespace tarnvel::flow {
namespace {

using namespace testing;
using enum FlowOutcome;

/// A call on which every effect takes a second.
struct Script {
    /// One for each wait at a menu; a blank, or none left, is a wait without a key.
    std::string keys;
    bool picks_up = false;
    /// The effect that fails, and the one during which the run is stopped.
    std::string_view failing;
    // Compared with the effect's name, as `failing` is. Left empty, neither matches, since no
    // effect has an empty name.
    std::string_view stopped_in;
};

// Its log mixes activities, written `node:activity`, with effects, written `name(argument)`, in
// the order they happen, as in `a:menu play(m) collect(3)`.
class ScriptedHost : public FlowHost {
public:
    explicit ScriptedHost(Script script) : script_(std::move(script)) {}

    // A Monday at ten, which is why the `mon` range of `hours_with` is open in UTC and the `tue`
    // range is not.
    Timestamp start_time() const override { return must(parse_rfc3339("2024-01-01T10:00:00Z")); }
    // The engine has to name the node before it emits an activity, because `emit_flow_event`
    // writes the node that was named last.
    void set_current_node(std::string id, std::string) override { node_ = std::move(id); }
    void emit_flow_event(FlowActivity activity) override { log.push_back(fmt::format("{}:{}", node_, activity)); }

    // Taking the text out throws for a prompt that is a recording, so the documents in these tests
    // keep to plain text prompts.
    Task<Result<>> play_prompt(Prompt prompt) override { return effect("play", std::get<TextPrompt>(prompt)); }
    Task<Result<>> flow_transfer(std::string target) override { return effect("transfer", target); }
    Task<Result<>> flow_hangup(std::optional<Prompt> prompt) override {
        return effect("hangup", prompt ? std::get<TextPrompt>(*prompt) : "");
    }

    // A failing effect returns before a key is taken, so it uses up nothing of the script.
    Task<Result<std::optional<char>>> collect_digit(uint64_t timeout_secs) override {
        CO_TRY(co_await effect("collect", std::to_string(timeout_secs)));
        // Each wait uses up one character, blanks included: `9 1` gives 9, then no key, then 1.
        // Past the end, `next_key_` stays where it is.
        const char key = next_key_ < script_.keys.size() ? script_.keys[next_key_++] : ' ';
        co_return key == ' ' ? std::nullopt : std::optional(key);
    }

    Task<Result<bool>> ring_human(uint64_t timeout_secs) override {
        CO_TRY(co_await effect("ring", std::to_string(timeout_secs)));
        co_return script_.picks_up;
    }

    Task<Result<uint32_t>> take_message(uint64_t max_secs, Tone tone) override {
        CO_TRY(co_await effect("record", fmt::format("{},{}", max_secs, tone)));
        co_return 7;
    }

    std::vector<std::string> log;
    StopSource stop;

private:
    // The argument is taken by value because `play_prompt` and others return this task without
    // awaiting it, and their own parameters are gone while it still runs. The name can be a view,
    // as the callers pass literals.
    Task<Result<>> effect(std::string_view name, std::string argument) {
        log.push_back(fmt::format("{}({})", name, argument));
        co_await wait_any(Duration(1s));
        // The stop is requested after the wait but before the result, so an effect can still
        // succeed, or fail, in a run that is already stopped.
        if (name == script_.stopped_in) {
            stop.request();
        }
        if (name == script_.failing) {
            // The cases expect `effect failed: broken`, so a run has to report the outer context
            // and not the cause beneath it.
            co_return fail(Error("cause").context("broken"));
        }
        co_return success;
    }

    Script script_;
    size_t next_key_ = 0;
    std::string node_;
};

// `asked` is the host's log joined by blanks, and `trace` holds the steps as `at_ms node detail`,
// joined by semicolons. A row without `error` demands that the run has none, which is how the
// stopped runs differ from other defects.
struct Case {
    std::string nodes;
    Script script;
    std::string_view asked;
    std::string_view trace;
    FlowOutcome outcome;
    std::optional<std::string> error;
};

// The cases are taken by value so that the coroutine owns them across its waits.
Task<> expect_runs(std::vector<Case> cases) {
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.nodes);
        const Flow flow = flow_of(expected.nodes);
        ScriptedHost host(expected.script);
        FlowRun run(flow);
        co_await run_flow(flow, host, run, host.stop.token());

        std::vector<std::string> trace;
        for (const FlowStep& step : run.steps) {
            // A step carries its kind beside the node's id, so the two are checked against the
            // document here and left out of the trace text.
            EXPECT_EQ(step.kind, kind_name(flow.nodes.at(step.node)));
            trace.push_back(fmt::format("{} {} {}", step.at_ms, step.node, diagnostic(step.detail)));
        }
        EXPECT_EQ(fmt::to_string(fmt::join(host.log, " ")), expected.asked);
        EXPECT_EQ(fmt::to_string(fmt::join(trace, "; ")), expected.trace);
        EXPECT_EQ(run.outcome, expected.outcome);
        EXPECT_EQ(run.error, expected.error);
    }
}

// Key 1 leads on, while key 2 is an option without an exit, which makes it a valid choice that
// ends in a defect. The number after the retries is the timeout that shows up as `collect(3)`.
std::string menu_with(std::string_view retries) {
    return fmt::format("a: [menu, {{'1': one, no_input: none, invalid: bad}}, {{'1': x, '2': y}}, m, {}, 3],"
                       "one: [hangup], none: [hangup], bad: [hangup]",
                       retries);
}

// A range written as a sequence gives its closing time first, so this one is open from 09:00 to
// 17:00.
std::string hours_with(std::string_view day, std::string_view zone) {
    return fmt::format("a: [hours, [], {{open: o, closed: c}}, {{{}: [['17:00', '09:00']]}}, {}],"
                       "o: [hangup], c: [hangup]",
                       day, zone);
}

const std::string ring = "a: [ring, {no_answer: z}, 20], z: [hangup]";
// The `~` leaves the exits out, so the run ends once the message is recorded.
const std::string message = "a: [message, ~, 60, p, none]";

// An hours node asks nothing of the host, so its step stands at 0 ms. Retries count the attempts
// after the first: 0 allows one wait and 1 allows two. The largest 64-bit count would wrap to 0 if
// one were added to it, and the second attempt of that row would be lost. In the row with `9 1`,
// the wrong key decides the exit even though the last wait brought none.
SIMULATED_TEST(Engine, PerformsEveryKindOfNode) {
    co_await expect_runs({
        {"a: [greeting, {next: z}, hi], z: [hangup, ~, bye]",
         {},
         "a:speaking play(hi) z:ending hangup(bye)",
         "1000 a Spoke; 2000 z HungUp",
         HungUp},
        {hours_with("mon", "UTC"),
         {},
         "a:speaking o:ending hangup()",
         "0 a Hours { open: true }; 1000 o HungUp",
         HungUp},
        {hours_with("tue", "UTC"),
         {},
         "a:speaking c:ending hangup()",
         "0 a Hours { open: false }; 1000 c HungUp",
         HungUp},
        {menu_with("18446744073709551615"),
         {"91"},
         "a:menu play(m) collect(3) play(m) collect(3) one:ending hangup()",
         R"(4000 a MenuChoice { digit: "1" }; 5000 one HungUp)",
         HungUp},
        {menu_with("1"),
         {"9 1"},
         "a:menu play(m) collect(3) play(m) collect(3) bad:ending hangup()",
         "4000 a MenuInvalid; 5000 bad HungUp",
         HungUp},
        {menu_with("0"),
         {" 1"},
         "a:menu play(m) collect(3) none:ending hangup()",
         "2000 a MenuNoInput; 3000 none HungUp",
         HungUp},
        {ring, {.picks_up = true}, "a:ringing ring(20)", "1000 a Ring { answered: true }", Answered},
        {ring, {}, "a:ringing ring(20) z:ending hangup()", "1000 a Ring { answered: false }; 2000 z HungUp", HungUp},
        {message,
         {},
         "a:speaking play(p) record(60,none)",
         "1000 a Spoke; 2000 a MessageRecorded { secs: 7 }",
         MessageLeft},
        {"a: [transfer, ~, desk]",
         {},
         "a:transferring transfer(desk)",
         R"(1000 a Transferred { target: "desk" })",
         Transferred},
    });
}

// A fault in the document gives `Defect` and a failed effect gives `Aborted`. The choice of key 2
// is recorded before its missing exit is noticed, whereas an effect that fails leaves no step of
// its own.
SIMULATED_TEST(Engine, AFailureKeepsTheStepsSoFar) {
    co_await expect_runs({
        {"", {}, "", "", Defect, R"(node "a" not found)"},
        {menu_with("0"),
         {"2"},
         "a:menu play(m) collect(3)",
         R"(2000 a MenuChoice { digit: "2" })",
         Defect,
         R"(node "a" has no "2" exit)"},
        {hours_with("mon", "Mars"),
         {},
         "a:speaking",
         "",
         Defect,
         R"(hours evaluation at "a" failed: unknown IANA timezone "Mars")"},
        {menu_with("1"), {.failing = "play"}, "a:menu play(m)", "", Aborted, "effect failed: broken"},
        {message,
         {.failing = "record"},
         "a:speaking play(p) record(60,none)",
         "1000 a Spoke",
         Aborted,
         "effect failed: broken"},
    });
}

// In the first row the ring fails after the stop, and the run has to end as stopped, without an
// error, rather than as `Aborted`. A finished prompt still leaves its step, but the next effect is
// not asked for. Only a last effect that succeeds, here the recording, keeps its normal outcome.
SIMULATED_TEST(Engine, AStopAbandonsTheRunUnlessItsLastEffectStillSucceeds) {
    co_await expect_runs({
        {ring, {.failing = "ring", .stopped_in = "ring"}, "a:ringing ring(20)", "", Defect},
        {"a: [greeting, {next: a}, p]", {.stopped_in = "play"}, "a:speaking play(p)", "1000 a Spoke", Defect},
        {menu_with("9"), {.stopped_in = "collect"}, "a:menu play(m) collect(3)", "", Defect},
        {message, {.stopped_in = "play"}, "a:speaking play(p)", "1000 a Spoke", Defect},
        {message,
         {.stopped_in = "record"},
         "a:speaking play(p) record(60,none)",
         "1000 a Spoke; 2000 a MessageRecorded { secs: 7 }",
         MessageLeft},
    });
}

// The node's exit leads back to itself, so nothing in the document ends the run. The steps made
// before the cap are kept beside the error.
SIMULATED_TEST(Engine, ACycleEndsAtTheStepCap) {
    const Flow flow = flow_of("a: [greeting, {next: a}, p]");
    ScriptedHost host({});
    FlowRun run(flow);
    co_await run_flow(flow, host, run);
    EXPECT_EQ(run.steps.size(), 100);
    EXPECT_EQ(run.outcome, Defect);
    EXPECT_EQ(run.error, "step cap 100 exceeded — cycle in an unvalidated flow?");
}

} // namespace
} // namespace tarnvel::flow
