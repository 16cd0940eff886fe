/*
 * Turns a saved device name, or none, into a started stream. `choose_device` settles which device
 * to open, its default config is queried and logged, and `build_stream` starts it after checking
 * the sample format. Each error is given a context that names the direction and the step.
 */
#include "daemon/audio_io/open_stream.h"

#include "base/files.h"
#include "base/log.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::audio_io"};

Result<Pcm> choose_device(StreamDirection direction, const std::optional<std::string>& saved_id) {
    // Without a saved name the list is not read at all. With one, a failure to list the devices is
    // returned as an error and does not lead to the default.
    if (saved_id) {
        // Only a listed name is opened: ALSA also takes names that write to a file or run a command.
        TRY_ASSIGN(const auto names, with_context(list_pcm_names(), "enumerate {}s", direction));
        if (std::ranges::find(names, *saved_id) != names.end()) {
            // The saved device must also report a config. If it is unlisted, will not open or has
            // none, the warning below is logged and the default is tried.
            if (auto saved = Pcm::open(*saved_id, direction); saved && saved->default_config()) {
                return saved;
            }
        }
        logger.warn(fmt::format("saved {} device not found — falling back to default", direction),
                    {{"wanted", *saved_id}});
    }
    auto pcm = Pcm::open(std::string(default_pcm_name), direction);
    // A missing default gets a plain sentence of its own; other errors keep their cause.
    if (!pcm && is_not_found(pcm.error())) {
        return fail("no default {} device", direction);
    }
    return with_context(std::move(pcm), "query default {} config", direction);
}

Result<> build_stream(Pcm& pcm, StreamDirection direction, const StreamConfig& config) {
    // Checked before the start, so a format that cannot be converted does not set the device
    // running.
    if (!is_convertible(config.sample_format)) {
        return fail("unsupported {} sample format: {}", direction, diagnostic(config.sample_format));
    }
    return with_context(pcm.start(config), "build_{}_stream", direction);
}

} // namespace

Result<Pcm> open_stream(StreamDirection direction, const std::optional<std::string>& saved_id) {
    TRY_ASSIGN(Pcm pcm, choose_device(direction, saved_id));
    TRY_ASSIGN(const StreamConfig config, with_context(pcm.default_config(), "query default {} config", direction));
    logger.info(fmt::format("opening {} stream", direction), {{"device", pcm.name()},
                                                              {"sample_rate", config.sample_rate},
                                                              {"channels", config.channels},
                                                              {"sample_format", diagnostic(config.sample_format)}});
    if (const auto built = build_stream(pcm, direction, config); !built) {
        logger.warn(fmt::format("could not build {} stream", direction), {{"err", built.error().chain()}});
        return fail(built.error());
    }
    return pcm;
}

} // namespace tarnvel::daemon
