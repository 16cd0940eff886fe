/*
 * Passes an owner's devices to the call's audio source, either through a waiting ring or directly.
 * `ring_` holds a value only while the flow waits for an answer, and whoever answers empties it,
 * so a second answer fails.
 */
#include "daemon/flow_audio/handoff.h"

namespace tarnvel::daemon {
namespace {

Task<Result<>> at_once(Result<> result) {
    co_return result;
}

Task<Result<>> finish_take_over(Task<Result<>> hand_over) {
    if (const auto handed = co_await std::move(hand_over); !handed) {
        co_return fail("the call ended just before take-over: {}", handed.error());
    }
    co_return success;
}

} // namespace

Result<> Handoff::pick_up(CallDevices devices) {
    if (!ring_) {
        return fail("call {} is not waiting to be picked up", call_id_);
    }
    close();
    std::exchange(ring_, std::nullopt)->send(std::move(devices));
    return {};
}

bool Handoff::decline() {
    return ring_ && std::exchange(ring_, std::nullopt)->send(std::nullopt);
}

// Not a coroutine itself: the checks, the close and the stop happen at the call, before the
// returned task is awaited.
Task<Result<>> Handoff::take_over(CallDevices devices) {
    if (ring_) {
        return at_once(pick_up(std::move(devices)));
    }
    if (!open_) {
        return at_once(fail("call {} is not a flow call you can take over", call_id_));
    }
    close();
    // Stopped only after the hand-over, the flow could still hang up or transfer when its prompt ends.
    taken_over_.request();
    return finish_take_over(audio_->hand_over(std::move(devices)));
}

Task<Result<bool>> Handoff::ring(Duration limit, StopToken stop) {
    const Pickup pickup = ring_.emplace();
    co_await wait_any(pickup, stop, limit);
    // The local `pickup` still holds an answer that came after the limit had passed but before
    // this resumed, and that answer counts.
    ring_.reset();
    auto answer = pickup.try_take();
    // Checked before the answer, so a pick-up on a call that has just ended is an error.
    if (stop.requested()) {
        co_return fail("the call ended while it was ringing");
    }
    if (!answer || !*answer) {
        co_return false;
    }
    CO_TRY(co_await audio_->hand_over(std::move(**answer)));
    co_return true;
}

} // namespace tarnvel::daemon
