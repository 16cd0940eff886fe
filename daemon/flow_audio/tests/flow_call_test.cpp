/*
 * Runs whole flow calls between two SIP endpoints on the local host. `call` dials, and a task on
 * the other side accepts, starts a `FlowCall` and runs the flow given as text. Tests then follow
 * the run from three sides: the events on the bus, the tones that the caller hears, and the
 * `FlowEnd`. Tests with a sound card use real time, the others simulated time. A test has to
 * consume every event before `end`, and finishes with `shut_down`.
 */
#include "base/async/runtime.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "daemon/audio_io/testing/sound_card.h"
#include "daemon/flow_audio/flow_call.h"
#include "flow/testing/documents.h"
#include "media-core/pcm_wav.h"
#include "media-core/testing/tone.h"
#include "sip/callee.h"
#include "sip/caller.h"
#include "sip/endpoint.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using ::testing::EndsWith;
using ::testing::HasSubstr;

constexpr uint32_t rate = 16'000;
// Each source of sound has its own pitch, so a frame's level at one pitch tells who is being
// heard.
constexpr int prompt_hertz = 600;
constexpr int caller_hertz = 400;
constexpr int owner_hertz = 800;
constexpr int beep_hertz = 1000;

/// A caller who hums all the time, and keeps what they hear.
struct Handset : LocalAudio {
    Task<std::optional<media::AudioFrame>> next_frame(StopToken stop) override {
        // Counted from the previous tick and not from the present, so a late wake-up does not slow
        // the caller down. A stop ends the stream.
        const bool going_on = co_await sleep_until(next_tick += 20ms, stop);
        co_return going_on ? std::optional(tone(caller_hertz, rate, 20ms)) : std::nullopt;
    }
    void play(media::AudioFrame frame) override { heard.try_push(std::move(frame)); }
    Task<> close() override { co_return; }

    Instant next_tick = now();
    Queue<media::AudioFrame> heard;
};

/// A call between two SIP endpoints, one of which answers with a flow.
class FlowCallTest : public ::testing::Test {
protected:
    // `flow` and `signalling` are set by the answering task. A test may use them once the first
    // event has arrived, since events come from the run, which starts after both are set.
    Task<> call(std::string nodes) {
        const Executor executor = co_await asio::this_coro::executor;
        tasks_.emplace(executor);
        // One second, which is 50 frames of 20 ms. The frame counts given to `hear` rest on this.
        assets_.write("p", media::to_float_wav(tone(prompt_hertz, 44'100, 1s)));
        line_ = must(co_await sip::SipEndpoint::create({.username = "desk", .domain = "127.0.0.1"}, {}));
        phone_ = must(co_await sip::SipEndpoint::create(
            {.username = "caller", .domain = "127.0.0.1", .port = line_->local_address().port()}, {}));
        // Must be under way before the dialling is awaited, because nothing else accepts the call.
        tasks_->spawn("answer", answer(std::move(nodes)));
        caller = must(co_await sip::dial(phone_, must(line_->contact_uri()), executor));
        handset_ = std::make_shared<Handset>();
        caller_audio_.emplace(caller->rtp_socket(), must(CallCodec::create(caller->remote_sdp())), handset_,
                              CallAudioOptions());
    }

    /// The flow's next events, each in a few words.
    Task<> expect_events(std::vector<std::string> expected) {
        // Takes the events strictly in order and skips none, so an unexpected one fails here
        // instead of being passed over.
        for (const std::string& text : expected) {
            EXPECT_EQ(describe(*must(co_await events_.receive()).event), text);
        }
    }

    /// The run's end, after which no event is left.
    Task<FlowEnd> end() {
        FlowEnd result = must(co_await end_.take());
        // Catches steps or progress that the test did not expect.
        EXPECT_FALSE(events_.try_receive());
        co_return result;
    }

    /// Listens until the caller has heard this tone for so many frames.
    Task<> hear(int hertz, int frames) {
        // The frames need not be adjacent. Those of another pitch are thrown away, so a later
        // `hear` cannot find them any more.
        while (frames > 0) {
            frames -= level_at(hertz, must(co_await handset_->heard.pop()).samples, rate) > 0.2 ? 1 : 0;
        }
    }

    Task<> press(char key) { must(co_await caller->send_dtmf(must(sip::DtmfDigit::from_key(key)))); }

    Task<> shut_down() {
        tasks_->request_stop();
        // The run has to be over before `flow->stop()` is awaited.
        co_await tasks_->join();
        co_await caller_audio_->stop();
        co_await signalling->stop();
        co_await phone_->shut_down();
        co_await line_->shut_down();
        co_await flow->stop();
        // Taken after the flow's `stop`, because only then is the recorder complete.
        recording = flow->recorder()->take();
        // Goes before `signalling`, to which the flow call keeps a reference.
        flow.reset();
        signalling.reset();
        caller_audio_.reset();
        caller.reset();
        phone_.reset();
        line_.reset();
        tasks_.reset();
    }

    void stop_run() const { tasks_->request_stop(); }
    /// As a phone that takes no transfer. A 481 would say that the call is gone.
    void refuse_callers_requests() {
        tasks_->spawn("caller", refuse_requests(caller->subscribe_dialog_requests(), tasks_->stop_token()));
    }
    Task<> let_caller_vanish() const { return phone_->shut_down(); }

    std::shared_ptr<sip::SipCall> caller;
    std::optional<CallSignalling> signalling;
    std::unique_ptr<FlowCall> flow;
    RecordedSides recording;
    std::vector<Timestamp> step_times;

private:
    static Task<> refuse_requests(sip::DialogSubscription requests, StopToken stop) {
        while (auto request = co_await requests.next(stop)) {
            request->answer(sip::status::decline);
        }
    }

    Task<> answer(std::string nodes) {
        sip::IncomingCall incoming = must(co_await line_->next_incoming_call());
        // Put in its final place first: the flow call holds a reference to it for its whole life.
        signalling.emplace(must(sip::accept_invite(std::move(incoming), make_strand(tasks_->executor()))));
        RunnableFlow runnable{flow::flow_of(nodes), {.id = "f1", .name = "Desk"}, assets_.path()};
        flow = must(FlowCall::start({Uuid::random(), Uuid::random(), std::move(runnable), bus_}, *signalling));
        end_.send(co_await flow->run(tasks_->stop_token()));
    }

    std::string describe(const BusEvent& event) {
        // An event of a kind not listed is written out as JSON, so a failed comparison shows what
        // came. Describing a step also records its time, in the order of the steps.
        return std::visit(Overloaded{
                              [](const event::CallFlowProgress& progress) {
                                  return fmt::format("{} {} {}", progress.node, progress.node_kind, progress.activity);
                              },
                              [&](const event::CallFlowStep& step) {
                                  step_times.push_back(step.at);
                                  return fmt::format("{}: {}", step.node, diagnostic(step.step));
                              },
                              [](const event::CallHandoffRinging& ring) {
                                  return fmt::format("{} {} rings for {}", ring.flow_id, ring.flow_name,
                                                     ring.timeout_secs);
                              },
                              [](const event::CallHandoffEnded& ring) -> std::string {
                                  return ring.answered ? "answered" : "unanswered";
                              },
                              [&](const auto&) { return event_json(event).dump(); },
                          },
                          event);
    }

    TempDir assets_;
    EventBus bus_;
    // Subscribed before any call exists, so that the first event of a run cannot be missed.
    EventSubscription events_ = bus_.subscribe();
    std::shared_ptr<sip::SipEndpoint> line_;
    std::shared_ptr<sip::SipEndpoint> phone_;
    std::shared_ptr<Handset> handset_;
    std::optional<CallAudio> caller_audio_;
    std::optional<TaskGroup> tasks_;
    OneShot<FlowEnd> end_;
};

/// Whether any tenth of a second of the sound is this tone.
bool holds(int hertz, std::span<const float> sound, uint32_t sample_rate) {
    // At 16,000 Hz a window has 1,600 samples. Windows do not overlap, and a remainder shorter
    // than one is not examined.
    for (const size_t window = sample_rate / 10; sound.size() >= window; sound = sound.subspan(window)) {
        if (level_at(hertz, sound.first(window), sample_rate) > 0.2) {
            return true;
        }
    }
    return false;
}

SIMULATED_TEST_F(FlowCallTest, ACallerWhoHangsUpAfterSpeakingHasLeftAMessage) {
    // The message's limit is the largest 64-bit number, so its conversion to a duration has to
    // saturate; one that overflowed could end the message at once.
    co_await call("a: [menu, {'#': m}, {'#': x}, {audio: p}, 1, 18446744073709551615],"
                  "m: [message, ~, 18446744073709551615, {audio: p}]");
    co_await hear(prompt_hertz, 10);
    // Both keys come during the first prompt, and the first is none that a menu knows.
    co_await press('A');
    // The digit queue holds two keys, so both are kept until the prompt is over. `collect_digit`
    // then takes "A" and reports no digit, the menu plays its prompt again, and the next round
    // takes "#".
    co_await press('#');
    // The prompt is heard twice in the menu and once before the message, 150 frames in all. With
    // the 10 above this asks for 140, which leaves room at the edges.
    co_await hear(prompt_hertz, 130);
    co_await hear(beep_hertz, 12);
    // `take_message` rounds down to whole seconds, so 3.6 s counts as 3, with room for some delay
    // either way.
    co_await sleep_for(3600ms, {});
    must(co_await caller->hang_up());
    co_await expect_events({"a menu menu", "m message speaking", "m message taking_message",
                            R"(a: MenuChoice { digit: "#" })", "m: Spoke", "m: MessageRecorded { secs: 3 }"});
    EXPECT_FALSE((co_await end()).with_owner);
    // Between the choice and the end of the message's prompt lies the one second of that prompt,
    // which is ten whole tenths.
    EXPECT_EQ((step_times[1] - step_times[0]) / 100ms, 10);
    co_await shut_down();
    // The last second of the caller's side must hold their hum, because the message is kept
    // nowhere but in the recording.
    EXPECT_TRUE(
        holds(caller_hertz, as_float(std::vector(recording.remote.end() - rate, recording.remote.end())), rate));
}

SIMULATED_TEST_F(FlowCallTest, AMessageEndsAtItsLimitAndLeavesTheCallUp) {
    co_await call("a: [message, ~, 2, {audio: p}, none]");
    co_await expect_events(
        {"a message speaking", "a message taking_message", "a: Spoke", "a: MessageRecorded { secs: 2 }"});
    co_await end();
    EXPECT_FALSE(caller->end_token().requested());
    // Nobody has taken the call, but the run closes the hand-off as it ends.
    EXPECT_FALSE(flow->handoff().can_take_over());
    co_await shut_down();
}

SIMULATED_TEST_F(FlowCallTest, RingsThatNobodyAnswersLeadOnToTheGoodbye) {
    // The first ring ends by its limit. The second has the largest 64-bit number of seconds, so
    // only the decline can end it within the test.
    co_await call("a: [ring, {no_answer: b}, 2], b: [ring, {no_answer: z}, 18446744073709551615],"
                  "z: [hangup, ~, {audio: p}]");
    co_await expect_events({"a ring ringing", "f1 Desk rings for 2", "unanswered", "b ring ringing",
                            "f1 Desk rings for 18446744073709551615"});
    EXPECT_TRUE(flow->handoff().decline());
    // The first decline has emptied the ring, so there is nothing left to refuse.
    EXPECT_FALSE(flow->handoff().decline());
    // Nearly all of the goodbye's 50 frames, which shows that the BYE waits for the prompt.
    co_await hear(prompt_hertz, 48);
    co_await expect_events(
        {"unanswered", "z hangup ending", "a: Ring { answered: false }", "b: Ring { answered: false }", "z: HungUp"});
    co_await end();
    EXPECT_EQ(caller->end_reason(), sip::DialogEnd::PeerBye);
    co_await shut_down();
}

SIMULATED_TEST_F(FlowCallTest, ARingEndsWhenTheCallerLeaves) {
    co_await call("a: [greeting, {next: r}, {audio: p}], r: [ring, {no_answer: a}, 20]");
    co_await expect_events({"a greeting speaking", "r ring ringing", "f1 Desk rings for 20"});
    EXPECT_TRUE(flow->handoff().ringing());
    must(co_await caller->hang_up());
    // The ring fails with an error, which is still published as unanswered. The run is abandoned
    // there, so the ring leaves no step.
    co_await expect_events({"unanswered", "a: Spoke"});
    EXPECT_FALSE((co_await end()).with_owner);
    EXPECT_FALSE(flow->handoff().ringing());
    co_await shut_down();
}

SIMULATED_TEST_F(FlowCallTest, AnAcceptedTransferIsLeftForItsOutcome) {
    // The blank before the address is trimmed for the REFER but kept in the recorded step.
    co_await call("a: [transfer, ~, ' sip:sales@example.com']");
    {
        const auto requests = caller->subscribe_dialog_requests();
        auto refer = must(co_await requests.next());
        EXPECT_EQ(refer.request().headers.get("Refer-To"), "<sip:sales@example.com>");
        // The hand-off is closed before the REFER is sent, so it is already shut when the request
        // arrives here.
        EXPECT_FALSE(flow->handoff().can_take_over());
        refer.answer(202);
    }
    co_await expect_events({"a transfer transferring", R"(a: Transferred { target: " sip:sales@example.com" })"});
    // The run ends with the acceptance and does not wait for the transfer's outcome.
    EXPECT_TRUE((co_await end()).transfer);
    co_await shut_down();
}

SIMULATED_TEST_F(FlowCallTest, AByeThatNobodyAnswersDoesNotHoldUpTheStop) {
    co_await call("a: [hangup, ~, {audio: p}]");
    co_await expect_events({"a hangup ending"});
    co_await let_caller_vanish();
    // The prompt takes about one of these seconds. After it the BYE is sent and has no answer when
    // the run is stopped.
    co_await sleep_for(3s, {});
    const Instant stopped = now();
    stop_run();
    co_await end();
    // The stop leaves the BYE only its grace of 200 ms. Waiting for the request's own time-out
    // would take far longer.
    EXPECT_LT(now() - stopped, 1s);
    co_await shut_down();
}

struct Failure {
    std::string nodes;
    std::string progress;
    std::string error;
};

class FlowCallFailure : public FlowCallTest, public ::testing::WithParamInterface<Failure> {
protected:
    Task<> expect_failure() {
        // Made before the call, so that it sees everything the run logs.
        const LogCapture log;
        co_await call(GetParam().nodes);
        // Answers the REFER of the transfer case. The other two cases fail before any request is
        // sent.
        refuse_callers_requests();
        co_await expect_events({GetParam().progress});
        EXPECT_FALSE((co_await end()).transfer);
        // A failed effect aborts the flow without a BYE; what happens to the call is left to
        // whoever awaited the run.
        EXPECT_FALSE(caller->end_token().requested());
        // Matches only the start of the error, so a case can leave out what follows, such as a
        // path or a status.
        EXPECT_THAT(log.text(), HasSubstr("outcome=aborted err=effect failed: " + GetParam().error));
        co_await shut_down();
    }
};

TEST_P(FlowCallFailure, AbortsTheRunAndLeavesTheCallUp) {
    run_simulated([this] { return expect_failure(); });
}

// In the raw strings `\r\n` stays as written: the flow's text carries the escape, and the error
// must show the target escaped again, on one line of the log. The last target is well formed and
// fails only because the caller declines.
INSTANTIATE_TEST_SUITE_P(
    Effects, FlowCallFailure,
    ::testing::Values(Failure{"a: [hangup, ~, {audio: gone}]", "a hangup ending", R"(flow asset "gone" is not cached)"},
                      Failure{R"(a: [transfer, ~, "sip:a@b\r\nX: y"])", "a transfer transferring",
                              R"(malformed transfer target "sip:a@b\r\nX: y")"},
                      Failure{"a: [transfer, ~, 'sip:a@b']", "a transfer transferring", "transfer REFER failed: "}),
    [](const auto& given) { return std::to_string(given.index); });

ASYNC_TEST_F(FlowCallTest, APickupWinsOverTheRingsTimerAndConnectsBothWays) {
    SoundCard card;
    card.hum(owner_hertz);
    card.listen();
    // Opened before the call because opening suspends. Between the event and the pick-up that
    // would give the expired ring time to end as unanswered.
    CallDevices devices = must(co_await open_call_devices({}, {}));
    co_await call("a: [ring, {no_answer: z}, 0], z: [hangup]");
    // The ring's time is over as it begins, and its end is already waiting for the strand.
    co_await expect_events({"a ring ringing"});
    // Runs without suspending, so the answer is in place before the ring resumes, finds its limit
    // passed and looks for an answer.
    must(flow->handoff().pick_up(std::move(devices)));
    co_await expect_events({"f1 Desk rings for 0", "answered", "a: Ring { answered: true }"});
    EXPECT_TRUE((co_await end()).with_owner);

    do {
        // Hearing the owner proves one direction. The loop goes on until the sound card has played
        // the caller's hum as well.
        co_await hear(owner_hertz, 10);
    } while (!holds(caller_hertz, card.heard(), SoundCard::sample_rate));
    EXPECT_THAT(error_of(flow->handoff().pick_up(must(co_await open_call_devices({}, {})))),
                EndsWith("is not waiting to be picked up"));
    co_await shut_down();
}

ASYNC_TEST_F(FlowCallTest, APickupThatComesTooLateForTheSoundEndsTheRingAsUnanswered) {
    const LogCapture log;
    SoundCard card;
    CallDevices devices = must(co_await open_call_devices({}, {}));
    co_await call("a: [ring, {no_answer: z}, 60], z: [hangup]");
    co_await expect_events({"a ring ringing", "f1 Desk rings for 60"});
    // Closes the audio source while the ring goes on, since stopping the sound does not stop the
    // flow.
    co_await flow->audio().stop();
    // Succeeds all the same, because a pick-up only passes the devices to the waiting ring. The
    // refusal comes afterwards, when the ring hands them to the closed source. The ring then
    // fails, which is published as unanswered and aborts the run.
    must(flow->handoff().pick_up(std::move(devices)));
    co_await expect_events({"unanswered"});
    EXPECT_FALSE((co_await end()).with_owner);
    EXPECT_FALSE(flow->handoff().ringing());
    EXPECT_THAT(log.text(), HasSubstr("outcome=aborted err=effect failed: flow audio source closed — call ended or "
                                      "already handed over"));
    co_await shut_down();
}

ASYNC_TEST_F(FlowCallTest, ATakeOverLetsTheGoodbyeFinishAndKeepsTheCall) {
    SoundCard card;
    card.hum(owner_hertz);
    CallDevices devices = must(co_await open_call_devices({}, {}));
    co_await call("a: [hangup, ~, {audio: p}]");
    co_await expect_events({"a hangup ending"});
    co_await hear(prompt_hertz, 1);
    // Ends only when the prompt has finished and the devices carry the call. The flow's own wait
    // for the prompt ends well too, but it then finds the run abandoned and sends no BYE.
    must(co_await flow->handoff().take_over(std::move(devices)));
    EXPECT_TRUE((co_await end()).with_owner);
    // Frames heard during the take-over are still queued. With the one above this makes 46 of the
    // prompt's 50, so the take-over did not cut it short.
    co_await hear(prompt_hertz, 45);
    co_await hear(owner_hertz, 10);
    EXPECT_FALSE(caller->end_token().requested());
    EXPECT_THAT(error_of(co_await flow->handoff().take_over(must(co_await open_call_devices({}, {})))),
                EndsWith("is not a flow call you can take over"));
    co_await shut_down();
}

ASYNC_TEST_F(FlowCallTest, AMessageThatTheOwnerInterruptsIsNoMessage) {
    SoundCard card;
    CallDevices devices = must(co_await open_call_devices({}, {}));
    co_await call("a: [message, ~, 600, {audio: p}, none]");
    co_await expect_events({"a message speaking", "a message taking_message"});
    must(co_await flow->handoff().take_over(std::move(devices)));
    // There is no `MessageRecorded` step, as there would be if the caller had hung up:
    // `take_message` fails when the run is abandoned while the call is still up.
    co_await expect_events({"a: Spoke"});
    EXPECT_TRUE((co_await end()).with_owner);
    co_await shut_down();
}

} // namespace
} // namespace tarnvel::daemon
