/*
 * Opens the sound of a call that a flow has answered, runs the flow against it once and works out
 * what is left to do with the call. The flow's effects go through a `FlowCallHost`, which shares
 * this object's digits, audio source, hand-off and request group. `run` must have returned before
 * `stop` is awaited, because `stop` joins the requests that the run started.
 */
#include "daemon/flow_audio/flow_call.h"

#include "base/log.h"
#include "daemon/flow_audio/flow_call_host.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::flow_audio"};

/// The caller's first packet shows that their side is ready, and so will not miss the start of the first prompt.
constexpr Duration first_packet_limit = 2s;
constexpr Duration settling_time = 200ms;

// `at_ms` counts from the host's start time: 1500 in a run that began at 12:00:00 gives
// 12:00:01.5.
void publish_steps(const FlowCallSetup& setup, const flow::FlowRun& run, Timestamp started) {
    for (const flow::FlowStep& step : run.steps) {
        setup.events.publish(event::CallFlowStep{setup.call_id, setup.account_id, setup.flow.definition.id, step.node,
                                                 step.kind, step.detail,
                                                 started + std::chrono::milliseconds(step.at_ms)});
    }
}

void log_end(const FlowCallSetup& setup, const flow::FlowRun& run) {
    const std::string_view outcome = run.abandoned() ? "abandoned" : to_text(run.outcome);
    logger.info(
        "flow run ended",
        {{"call_id", setup.call_id}, {"flow_id", setup.flow.definition.id}, {"outcome", outcome}, {"err", run.error}});
}

} // namespace

Result<std::unique_ptr<FlowCall>> FlowCall::start(FlowCallSetup setup, const CallSignalling& signalling) {
    const sip::RemoteSdp& media = signalling.remote_sdp();
    auto codec = media.codec ? CallCodec::create(media) : fail("flow call has no negotiated codec — cannot open audio");
    if (!codec) {
        logger.warn("could not open flow call audio — hanging up the call",
                    {{"call_id", setup.call_id}, {"err", codec.error().chain()}});
        return fail(codec.error());
    }
    return std::unique_ptr<FlowCall>(new FlowCall(std::move(setup), signalling, std::move(*codec)));
}

// `audio_` comes last because its options read the recorder, the digits and the flag. The recorder
// takes its rate from the codec before the codec is moved away.
FlowCall::FlowCall(FlowCallSetup setup, const CallSignalling& signalling, CallCodec codec)
    : setup_(std::move(setup)),
      signalling_(signalling),
      recorder_(std::make_shared<CallRecorder>(setup_.call_id, codec_rate(codec.negotiated))),
      handoff_(setup_.call_id, source_),
      audio_(signalling.rtp_socket(), std::move(codec), source_, audio_options()) {}

CallAudioOptions FlowCall::audio_options() const {
    // Without telephone events now, the caller may bring them in a later offer. A menu waits only while it has them.
    return {.recorder = recorder_, .keys = KeyDetection{digits_}, .first_packet = first_packet_};
}

Task<FlowEnd> FlowCall::run(StopToken stop) {
    requests_.emplace(co_await asio::this_coro::executor);
    const StopSource call_over{stop, signalling_.ended()};
    const StopSource abandon{call_over.token(), handoff_.taken_over_.token()};
    // A caller who sends nothing still gets the flow, after at most 2 s + 200 ms = 2.2 s.
    co_await wait_any(first_packet_, abandon, first_packet_limit);
    co_await sleep_for(settling_time, abandon.token());

    // The host needs both stops: a take-over ends its other waits, but a prompt or beep that is
    // playing stops waiting only for `call_over`.
    FlowCallHost host(*this, call_over.token(), abandon.token());
    flow::FlowRun run(setup_.flow.flow);
    co_await flow::run_flow(setup_.flow.flow, host, run, abandon.token());
    // From here a take-over is refused, so none can succeed once `with_owner` has been settled.
    handoff_.close();
    publish_steps(setup_, run, host.start_time());
    log_end(setup_, run);
    // A pick-up shows in the outcome and a take-over in the flag. Neither counts if the call has
    // ended meanwhile.
    const bool with_owner = run.outcome == FlowOutcome::Answered || handoff_.taken_over_.requested();
    co_return FlowEnd{with_owner && !call_over.requested(), host.transfer()};
}

Task<> FlowCall::stop() const {
    co_await audio_.stop();
    if (requests_) {
        co_await requests_->join();
    }
}

} // namespace tarnvel::daemon
