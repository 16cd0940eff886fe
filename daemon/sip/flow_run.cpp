/*
 * Lets a flow answer an inbound call in place of the user. `answer_with_flow` accepts the INVITE,
 * gives the sound to a `FlowCall` and starts `run_flow_call` as a task, which ends the call when
 * the flow is done with it. `take_from_flow` works beside that task: it opens the devices and
 * passes them to the flow's handoff.
 */
#include "daemon/flow_audio/flow_call.h"
#include "daemon/sip/call.h"

namespace tarnvel::daemon {

Task<> Call::answer_with_flow(RunnableFlow flow) {
    // Success without signalling means that the call ended before its ACK. `accept` has announced
    // that already, so no flow is started.
    if (const auto accepted = co_await accept(false); !accepted || !signalling_) {
        if (!accepted) {
            sip_logger.warn("could not answer the call for its flow", {{"call_id", id_}, {"err", accepted.error()}});
        }
        co_return;
    }
    const auto codec = common_codec(signalling_->remote_sdp());
    if (!codec) {
        end(CallEndReason::Failed, codec.error().message());
        co_return;
    }
    // Built before `flow` is moved from. Its time also serves as the call's active time, so the
    // two announcements agree.
    const event::CallFlowAnswered answered{id_, account_id_, flow.definition.id, flow.definition.name};
    auto started = FlowCall::start({id_, account_id_, std::move(flow), services_.bus}, *signalling_);
    if (!started) {
        end(CallEndReason::Failed, started.error().chain());
        co_return;
    }
    flow_ = std::move(*started);
    recorder_ = flow_->recorder();
    services_.bus.publish(answered);
    announce_active(answered.at, *codec);
    flow_run_.spawn("flow run", failing_with(run_flow_call()));
}

Task<> Call::run_flow_call() {
    const FlowEnd left = co_await flow_->run(ending_.token());
    // The call now belongs to a person, so the end of the flow must not end it.
    if (left.with_owner) {
        co_return;
    }
    if (left.transfer) {
        co_await follow_transfer(*left.transfer);
    }
    // The first reason given stands. An end that has already happened must therefore be found
    // before this counts as a local hangup.
    look_for_end();
    if (!is_ending()) {
        end(CallEndReason::HangupLocal);
        sip_logger.info("flow call ended", {{"call_id", id_}, {"reason", diagnostic(end_reason_)}});
    }
}

Task<Result<>> Call::take_from_flow(AudioSettings settings) {
    Handoff& handoff = flow_->handoff();
    const bool pickup = handoff.ringing();
    CO_TRY_ASSIGN(CallDevices devices, co_await open_call_devices(std::move(settings), ending_.token()));
    if (pickup) {
        // It rang as the devices began to open, so a refused pickup means that the ring has ended meanwhile.
        if (!handoff.pick_up(std::move(devices))) {
            co_return fail("the ring ended just before pickup — the flow moved on");
        }
    } else {
        CO_TRY(co_await handoff.take_over(std::move(devices)));
    }
    sip_logger.info(pickup ? "flow handoff picked up — handing the call to the human"
                           : "owner took over the flow-answered call — handing it to the human",
                    {{"call_id", id_}});
    // The call may have ended during the waits above. Then no answer is published, though the
    // caller still gets success.
    if (is_active()) {
        services_.bus.publish(event::CallAnswered{id_, account_id_});
    }
    co_return success;
}

} // namespace tarnvel::daemon
