#pragma once

#include "base/async/task_group.h"
#include "daemon/asr/call_config.h"
#include "daemon/asr/handle.h"
#include "daemon/events/event_bus.h"

namespace tarnvel::daemon {

struct ModelStatusItem {
    AsrPreset preset;
    /// The hub cache holds the whole model. Model directories of the user's own do not count.
    bool ready;
    uint16_t approx_size_mb;
};
BOOST_DESCRIBE_STRUCT(ModelStatusItem, (), (preset, ready, approx_size_mb))

/// Speech recognition for the whole daemon: it owns every call's recogniser threads and every model download.
/// Used on the control strand, which it never blocks. Copies share one service.
class Transcriber {
public:
    /// `model_owner` is the hub account that publishes the models.
    Transcriber(Executor executor, EventBus bus, std::string model_owner);

    /// Starts a recogniser for each channel of a call, without waiting for the model to load. They publish
    /// `transcript_partial` and `transcript_final`. Nothing when recognition is off or cannot start, which is logged.
    Task<std::optional<AsrHandle>> start_asr_workers(CallId call_id, CallAsrConfig config, uint32_t sample_rate) const;

    /// One for each preset, in their order.
    Task<std::vector<ModelStatusItem>> model_status_items() const;

    /// Fetches what the cache lacks of the model and proves that it loads, in the background. The outcome is
    /// published as `asr_model_download_finished`, followed by `data_changed`.
    void start_download(AsrPreset preset) const;

    /// Abandons the downloads, lets the recognisers publish their last utterances, and waits for all of them.
    Task<> shutdown() const { return tasks_->stop_and_join(); }

private:
    EventBus bus_;
    std::string model_owner_;
    std::shared_ptr<TaskGroup> tasks_;
};

} // namespace tarnvel::daemon
