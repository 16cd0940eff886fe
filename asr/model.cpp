/*
 * Settles where a model's files are: an explicit folder, then the environment's, then the hub
 * cache, which may be filled first. resolve_model_files blocks and hands out only paths that
 * exist; the coroutines return no paths and tell about the cache or fill it. Both ways use
 * required_files, so search and download agree on what a whole model is.
 */
#include "asr/model.h"

#include "asr/hub_cache.h"
#include "asr/hub_client.h"
#include "base/async/blocking.h"
#include "base/async/runtime.h"
#include "base/environment.h"

namespace tarnvel::asr {
namespace {

std::optional<fs::path> model_dir_from_environment() {
    const auto dir = env_text("TARNVEL_ASR_MODEL_DIR");
    // A variable set to an empty text counts as unset.
    return dir && !dir->empty() ? std::optional<fs::path>(*dir) : std::nullopt;
}

Result<fs::path> existing_file(const fs::path& path) {
    // The error_code overload does not throw: a path that cannot be examined counts as not found,
    // as does a link whose target is gone.
    if (std::error_code error; !fs::exists(path, error)) {
        return fail("model file not found: {}", path);
    }
    return path;
}

Result<ModelFiles> files_in(const fs::path& dir, const AsrModelSpec& model) {
    ModelFiles files;
    if (model.joiner) {
        TRY_ASSIGN(files.joiner, existing_file(dir / *model.joiner));
    }
    TRY_ASSIGN(files.encoder, existing_file(dir / model.encoder));
    TRY_ASSIGN(files.decoder, existing_file(dir / model.decoder));
    TRY_ASSIGN(files.tokens, existing_file(dir / model.tokens));
    return files;
}

/// On the calling thread, which is no runtime's.
Result<> download_here(const AsrModelSpec& model, const StopToken& stop) try {
    return Runtime(1).run(download_snapshot(model.repo_id, model.required_files(), stop));
} catch (...) {
    return fail(current_exception_error().context("hub client init failed"));
}

/// A whole snapshot in the cache is taken without asking the hub, so a call starts offline.
Result<fs::path> cached_or_fetched(const AsrModelSpec& model, const StopToken& stop) {
    if (auto snapshot = find_cached_snapshot(model.repo_id, model.required_files())) {
        return std::move(*snapshot);
    }
    TRY(download_here(model, stop));
    // Searched again because the download returns no path. If the model is still not whole, that
    // is an error, not a second download.
    if (auto snapshot = find_cached_snapshot(model.repo_id, model.required_files())) {
        return std::move(*snapshot);
    }
    return fail("model not downloaded: {}", model.repo_id);
}

Result<ModelFiles> find_files(const AsrModelSpec& model, const std::optional<fs::path>& model_dir,
                              const StopToken& stop) {
    // A folder that was named is final: if it lacks a file, files_in fails and the hub is not
    // asked.
    if (const auto dir = model_dir.or_else(model_dir_from_environment)) {
        return files_in(*dir, model);
    }
    TRY_ASSIGN(const fs::path snapshot, cached_or_fetched(model, stop));
    return files_in(snapshot, model);
}

} // namespace

std::vector<std::string> AsrModelSpec::required_files() const {
    if (joiner) {
        return {*joiner, encoder, decoder, tokens};
    }
    return {encoder, decoder, tokens};
}

AsrResult<ModelFiles> resolve_model_files(const AsrModelSpec& model, const std::optional<fs::path>& model_dir,
                                          const StopToken& stop) {
    return or_backend_error(find_files(model, model_dir, stop));
}

Task<bool> is_downloaded(AsrModelSpec model) {
    // The lambda refers to model, which lives in this coroutine's frame until the awaited job is
    // done.
    const auto snapshot = co_await run_blocking(
        "searching the hub cache", [&] { return find_cached_snapshot(model.repo_id, model.required_files()); });
    // A blocking job that failed counts as not downloaded.
    co_return snapshot && snapshot->has_value();
}

Task<AsrResult<>> download_model(AsrModelSpec model, StopToken stop) {
    // With the variable set, success says nothing about the folder's content; resolve_model_files
    // checks that.
    if (model_dir_from_environment() || co_await is_downloaded(model)) {
        co_return success;
    }
    co_return or_backend_error(co_await download_snapshot(model.repo_id, model.required_files(), std::move(stop)));
}

} // namespace tarnvel::asr
