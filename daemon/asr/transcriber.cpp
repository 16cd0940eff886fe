/*
 * Starts a pair of recogniser threads for a call and runs model downloads, all as members of one
 * task group. A start checks the settings, the cache and the group's stop before it spawns a
 * worker for each channel and wraps both in a handle. A download fetches the model, opens it once
 * as proof and reports on the event bus. Since workers and downloads hang on the same stop token,
 * one shutdown reaches them all.
 */
#include "daemon/asr/transcriber.h"

#include "base/async/blocking.h"
#include "daemon/asr/presets.h"
#include "daemon/asr/worker.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::asr::backend"};

constexpr uint64_t bytes_per_mb = 1'000'000;

Task<Result<>> download_preset_model(asr::AsrModelSpec model, StopToken stop) {
    CO_TRY(co_await asr::download_model(model, std::move(stop)));
    // Opening is slow work, so it leaves the strand. The lambda may borrow `model` because this
    // coroutine's frame holds it until the call is done.
    co_return co_await run_blocking("opening the recogniser", [&]() -> Result<> {
        try {
            TRY(asr::RecognizerSession::open_recognizer({model}));
            return {};
        } catch (...) {
            // The client shows one sentence, so the reason belongs in it.
            return fail("worker panicked: {}", current_exception_error().message());
        }
    });
}

// Takes everything by value, since the task runs on after `start_download` has returned.
Task<> asr_download_task(AsrPreset preset, asr::AsrModelSpec model, EventBus bus, StopToken stop) {
    const auto outcome = co_await download_preset_model(std::move(model), stop);
    // A stopped download publishes neither event, so a shutdown is not reported as a failure.
    if (stop.requested()) {
        co_return;
    }
    // The outcome goes out before the change notice, so a client that reloads on the notice has
    // already been told the result.
    bus.publish(event::AsrModelDownloadFinished{preset, outcome.has_value(),
                                                outcome ? std::nullopt : std::optional(outcome.error().message())});
    bus.publish_change(DataEntity::AsrModel);
}

} // namespace

Transcriber::Transcriber(Executor executor, EventBus bus, std::string model_owner)
    : bus_(std::move(bus)),
      model_owner_(std::move(model_owner)),
      tasks_(std::make_shared<TaskGroup>(std::move(executor))) {}

Task<std::optional<AsrHandle>> Transcriber::start_asr_workers(CallId call_id, CallAsrConfig config,
                                                              uint32_t sample_rate) const {
    if (!config.enabled) {
        co_return std::nullopt;
    }
    const asr::RecognizerSettings settings{.model = model_spec_for(config.preset, model_owner_),
                                           .model_dir = config.model_dir,
                                           .stop = tasks_->stop_token()};
    // A folder of the user's own skips the cache check. If it holds no usable model, the start
    // still succeeds and the worker logs the failure later.
    if (!config.model_dir && !co_await asr::is_downloaded(settings.model)) {
        logger.warn("ASR enabled but model not downloaded — skipping (download from Settings → AI, or set an explicit "
                    "model path)",
                    {{"call_id", call_id}, {"preset", config.preset}});
        co_return std::nullopt;
    }
    // A thread started now would have nobody left to join it.
    if (tasks_->stop_token().requested()) {
        // The cache lookup above can suspend, and a shutdown may begin meanwhile. Nothing suspends
        // between this check and the spawns, so keep it after the last await.
        co_return std::nullopt;
    }

    const auto spawn = [&](TranscriptChannel channel) {
        return AsrWorker::spawn_asr_worker({call_id, channel, settings, sample_rate}, bus_, *tasks_);
    };
    const auto local = spawn(TranscriptChannel::Local);
    if (!local) {
        co_return std::nullopt;
    }
    const auto remote = spawn(TranscriptChannel::Remote);
    if (!remote) {
        // Without this the first thread would wait for audio until the daemon shuts down, as no
        // handle exists to end it.
        local->end_audio();
        co_return std::nullopt;
    }
    logger.info("ASR workers started", {{"call_id", call_id}, {"preset", config.preset}});
    co_return AsrHandle(local, remote);
}

Task<std::vector<ModelStatusItem>> Transcriber::model_status_items() const {
    std::vector<ModelStatusItem> items;
    for (const auto& [preset, text] : enum_texts<AsrPreset>()) {
        const asr::AsrModelSpec model = model_spec_for(preset, model_owner_);
        const bool ready = co_await asr::is_downloaded(model);
        // Megabytes are decimal and rounded down: 70,900,000 bytes give 70.
        items.push_back({preset, ready, static_cast<uint16_t>(model.approx_bytes / bytes_per_mb)});
    }
    co_return items;
}

void Transcriber::start_download(AsrPreset preset) const {
    tasks_->spawn("speech-model download",
                  asr_download_task(preset, model_spec_for(preset, model_owner_), bus_, tasks_->stop_token()));
}

} // namespace tarnvel::daemon
