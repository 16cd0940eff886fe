#pragma once

#include "daemon/flow_audio/flow_call.h"
#include "flow/engine.h"

namespace tarnvel::daemon {

/// Carries out one run's effects on its call, on the control strand.
class FlowCallHost final : public flow::FlowHost {
public:
    /// `abandon` is the run's stop: it follows `call_over`, and a take-over.
    FlowCallHost(FlowCall& call, StopToken call_over, StopToken abandon)
        : call_(call), call_over_(std::move(call_over)), abandon_(std::move(abandon)) {}

    Timestamp start_time() const override { return start_time_; }
    void set_current_node(std::string id, std::string kind) override;
    void emit_flow_event(FlowActivity activity) override;

    Task<Result<>> play_prompt(flow::Prompt prompt) override;
    Task<Result<std::optional<char>>> collect_digit(uint64_t timeout_secs) override;
    Task<Result<bool>> ring_human(uint64_t timeout_secs) override;
    Task<Result<uint32_t>> take_message(uint64_t max_secs, flow::Tone tone) override;
    Task<Result<>> flow_transfer(std::string target) override;
    Task<Result<>> flow_hangup(std::optional<flow::Prompt> prompt) override;

    /// What a successful `flow_transfer` has set going.
    const std::optional<PendingTransfer>& transfer() const { return transfer_; }

private:
    Result<> check_not_abandoned() const;

    template <class T>
    Task<Result<T>> last_request(Task<Result<T>> request);

    FlowCall& call_;
    const StopToken call_over_;
    const StopToken abandon_;
    const Timestamp start_time_ = utc_now();
    std::string node_;
    std::string node_kind_;
    std::optional<PendingTransfer> transfer_;
};

} // namespace tarnvel::daemon
