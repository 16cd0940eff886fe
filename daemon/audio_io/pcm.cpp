/*
 * Drives one ALSA stream through a non-blocking handle. `open` gets the handle, `default_config`
 * asks what the device can do, `start` applies a configuration, and `run` then sleeps in `poll`
 * and calls `serve`, which uses `read` or `write`. `run` leaves the number of ready frames in
 * `State` for `read`, so `read` belongs inside `serve`. Results of the running stream go through
 * `State::recover`, which restarts after an xrun and passes on what it cannot mend.
 */
#include "daemon/audio_io/pcm.h"

#include "base/c_handle.h"
#include "base/log.h"
#include "media-core/audio.h"

#include <alsa/asoundlib.h>
#include <sys/eventfd.h>

#include <cstdarg>

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::audio_io"};

constexpr unsigned preferred_rate = 48'000;

// Wishes only: the device may round both, and `Pcm::start` reads back what it really got.
struct Timing {
    unsigned period_us;
    unsigned buffer_us;
};
/// A capture buffer adds no delay, so it can be generous. A playback buffer is always full: all of it is delay.
/// Its short period costs wake-ups, but leaves 30 ms to refill the buffer and lets a packet wait only half as long.
constexpr Timing capture_timing{.period_us = 20'000, .buffer_us = 200'000};
constexpr Timing playback_timing{.period_us = 10'000, .buffer_us = 40'000};

/// In the order of preference.
constexpr std::array<std::pair<SampleFormat, snd_pcm_format_t>, 8> formats{{
    {SampleFormat::I16, SND_PCM_FORMAT_S16},
    {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
    {SampleFormat::U16, SND_PCM_FORMAT_U16},
    {SampleFormat::I32, SND_PCM_FORMAT_S32},
    {SampleFormat::U32, SND_PCM_FORMAT_U32},
    {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},
    {SampleFormat::U8, SND_PCM_FORMAT_U8},
}};

[[gnu::format(printf, 5, 6)]] void log_alsa_message(const char* /*file*/, int /*line*/, const char* function,
                                                    int /*error*/, const char* format, ...) {
    // A longer message is cut to 255 characters and still ends in a null.
    std::array<char, 256> text{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    logger.debug("ALSA message", {{"function", function}, {"text", trim(text.data())}});
}

/// Left to itself, ALSA complains on standard error about every device that cannot be opened.
void route_alsa_messages_to_the_log() {
    // The handler is global to the process, so one call serves all streams. A second thread waits
    // here until the handler is set.
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(log_alsa_message); });
}

// ALSA returns a negated errno on failure, so -EBUSY becomes the generic error EBUSY with the
// call's name as context. Zero and positive results, such as frame counts, are success.
Result<> check(long code, std::string_view call) {
    if (code >= 0) {
        return {};
    }
    return fail(Error(std::error_code(static_cast<int>(-code), std::generic_category())).context(std::string(call)));
}

using HardwareParams = CHandle<snd_pcm_hw_params_t, snd_pcm_hw_params_free>;

/// Every configuration that the device offers with interleaved samples.
Result<HardwareParams> interleaved_configs(snd_pcm_t* pcm) {
    snd_pcm_hw_params_t* params = nullptr;
    TRY(check(snd_pcm_hw_params_malloc(&params), "snd_pcm_hw_params_malloc"));
    // Takes ownership before the next `TRY`, whose early return would otherwise leak the
    // parameters.
    HardwareParams owned(params);
    TRY(check(snd_pcm_hw_params_any(pcm, params), "snd_pcm_hw_params_any"));
    TRY(check(snd_pcm_hw_params_set_access(pcm, params, SND_PCM_ACCESS_RW_INTERLEAVED), "setting interleaved access"));
    return owned;
}

// Each setter narrows what the next one can choose from, and the last call applies the result to
// the device. Format, channels and rate must match exactly, so `config` should hold values that
// the device has agreed to, as those from `default_config`.
Result<> set_hardware_params(snd_pcm_t* pcm, const StreamConfig& config, Timing timing) {
    TRY_ASSIGN(const HardwareParams owned, interleaved_configs(pcm));
    auto* params = owned.get();
    // The table has an entry for each `SampleFormat`, so the result can be used without a check
    // for the end.
    const auto* format = std::ranges::find(formats, config.sample_format, [](auto entry) { return entry.first; });
    TRY(check(snd_pcm_hw_params_set_format(pcm, params, format->second), "setting the sample format"));
    TRY(check(snd_pcm_hw_params_set_channels(pcm, params, config.channels), "setting the channels"));
    TRY(check(snd_pcm_hw_params_set_rate(pcm, params, config.sample_rate, 0), "setting the sample rate"));
    // Writes the period that the device chose back into `timing`, which the buffer is then
    // measured by: an imposed 50 ms raises a 40 ms buffer to 100 ms.
    TRY(check(snd_pcm_hw_params_set_period_time_near(pcm, params, &timing.period_us, nullptr), "setting the period"));
    // A shared device may impose a longer period, and one period alone would run dry every time.
    timing.buffer_us = std::max(timing.buffer_us, 2 * timing.period_us);
    TRY(check(snd_pcm_hw_params_set_buffer_time_near(pcm, params, &timing.buffer_us, nullptr), "setting the buffer"));
    return check(snd_pcm_hw_params(pcm, params), "snd_pcm_hw_params");
}

Result<> set_start_threshold(snd_pcm_t* pcm, snd_pcm_uframes_t frames) {
    snd_pcm_sw_params_t* params = nullptr;
    TRY(check(snd_pcm_sw_params_malloc(&params), "snd_pcm_sw_params_malloc"));
    const CHandle<snd_pcm_sw_params_t, snd_pcm_sw_params_free> owned(params);
    // Starts from the current settings, so that only the threshold changes.
    TRY(check(snd_pcm_sw_params_current(pcm, params), "snd_pcm_sw_params_current"));
    TRY(check(snd_pcm_sw_params_set_start_threshold(pcm, params, frames), "setting the start threshold"));
    return check(snd_pcm_sw_params(pcm, params), "snd_pcm_sw_params");
}

/// A descriptor that becomes readable when a stop is requested, so that `poll` can wait for both.
class StopDescriptor {
public:
    // The callback holds its own reference to the descriptor, so the number cannot be closed and
    // given to something else before a late stop has written to it. Nothing reads the counter
    // back, so after a stop each further `poll` returns at once. `descriptor_` must stay declared
    // before `listener_`, which copies it.
    explicit StopDescriptor(const StopToken& stop)
        : descriptor_(new int(::eventfd(0, EFD_CLOEXEC)),
                      [](const int* descriptor) {
                          ::close(*descriptor);
                          delete descriptor;
                      }),
          listener_(stop.ready().listen([descriptor = descriptor_] { ::eventfd_write(*descriptor, 1); })) {}

    /// Negative when the system refused one.
    int get() const { return *descriptor_; }

private:
    std::shared_ptr<const int> descriptor_;
    Flag::Listener listener_;
};

} // namespace

Result<std::vector<std::string>> list_pcm_names() {
    route_alsa_messages_to_the_log();
    void** hints = nullptr;
    TRY(check(snd_device_name_hint(-1, "pcm", &hints), "snd_device_name_hint"));
    const CHandle<void*, snd_device_name_free_hint> owned(hints);
    std::vector<std::string> names;
    // The list ends with a null pointer. A hint may lack a name, and each name is a separate
    // allocation that the caller frees.
    for (void** hint = hints; hint != nullptr && *hint != nullptr; ++hint) {
        const CHandle<char, ::free> name(snd_device_name_get_hint(*hint, "NAME"));
        if (name && std::string_view(name.get()) != "null") {
            names.emplace_back(name.get());
        }
    }
    return names;
}

struct Pcm::State {
    /// Lets the stream go on after a call that gave `code`, if it can.
    Result<> recover(long code, std::string_view call) const {
        // Nothing was ready, or a signal came in between: the loop in `run` simply polls again.
        if (code == -EAGAIN || code == -EINTR) {
            return {};
        }
        // Only an xrun (EPIPE) or a suspend (ESTRPIPE) is worth a restart. A count of zero or more
        // also ends up in `check`, as success.
        if (code != -EPIPE && code != -ESTRPIPE) {
            return check(code, call);
        }
        logger.debug("restarting the stream after an xrun", {{"direction", direction}});
        // Makes the stream ready again but does not start it. Capture needs the explicit start;
        // playback waits for its buffer to fill.
        TRY(check(snd_pcm_prepare(pcm.get()), "snd_pcm_prepare"));
        return start_capture();
    }

    /// Playback starts by itself, once its buffer is full.
    Result<> start_capture() const {
        return check(direction == StreamDirection::Input ? snd_pcm_start(pcm.get()) : 0, "snd_pcm_start");
    }

    /// Sleeps until the device or the stop has news.
    Result<> wait(int stop_descriptor) {
        const int count = snd_pcm_poll_descriptors_count(pcm.get());
        TRY(check(count, "snd_pcm_poll_descriptors_count"));
        // The stop takes the last place, after the `count` entries that ALSA fills in next. With
        // one device descriptor the list is device, stop.
        descriptors.assign(count + 1, {.fd = stop_descriptor, .events = POLLIN});
        TRY(check(snd_pcm_poll_descriptors(pcm.get(), descriptors.data(), count), "snd_pcm_poll_descriptors"));
        // There is no timeout, so while the device is quiet only the stop descriptor ends the
        // sleep.
        if (::poll(descriptors.data(), descriptors.size(), -1) < 0) {
            return recover(-errno, "poll");
        }
        unsigned short events = 0;
        // ALSA has to translate the events, since a plug-in may poll descriptors whose raw events
        // mean something else. The stop's entry is not ALSA's and stays out of the count.
        TRY(recover(snd_pcm_poll_descriptors_revents(pcm.get(), descriptors.data(), count, &events),
                    "snd_pcm_poll_descriptors_revents"));
        if ((events & (POLLERR | POLLHUP | POLLNVAL)) == 0) {
            return {};
        }
        // A device that is gone must end the stream, so it becomes ENODEV, which `recover` passes
        // on. Other error events are taken for an xrun and lead to a restart.
        return recover(snd_pcm_state(pcm.get()) == SND_PCM_STATE_DISCONNECTED ? -ENODEV : -EPIPE, "poll");
    }

    CHandle<snd_pcm_t, snd_pcm_close> pcm;
    std::string name;
    StreamDirection direction;
    StreamConfig config;
    // Both are in frames and zero until `start` fills them in. `run` divides by the period of a
    // playback stream, which must therefore be started.
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer_size = 0;
    // Set by `run` before it calls `serve`, and the amount that `read` asks for.
    snd_pcm_sframes_t available = 0;
    std::vector<pollfd> descriptors;
    std::vector<std::byte> buffer;
    std::vector<float> interleaved;
};

Pcm::Pcm(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because `State` is incomplete in the header, where a `unique_ptr` to it could not
// be destroyed.
Pcm::Pcm(Pcm&&) noexcept = default;
Pcm& Pcm::operator=(Pcm&&) noexcept = default;
Pcm::~Pcm() = default;

Result<Pcm> Pcm::open(const std::string& name, StreamDirection direction) {
    route_alsa_messages_to_the_log();
    const auto stream = direction == StreamDirection::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    snd_pcm_t* pcm = nullptr;
    // Non-blocking mode makes a busy device fail instead of wait, and lets later calls return
    // EAGAIN.
    TRY(check(snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK), "snd_pcm_open"));
    return Pcm(std::make_unique<State>(CHandle<snd_pcm_t, snd_pcm_close>(pcm), name, direction));
}

Result<StreamConfig> Pcm::default_config() const {
    auto* pcm = state_->pcm.get();
    TRY_ASSIGN(const HardwareParams owned, interleaved_configs(pcm));
    auto* params = owned.get();
    // Testing leaves the parameters as they are, so the first format in the table that the device
    // takes wins.
    const auto* format = std::ranges::find_if(
        formats, [&](auto entry) { return snd_pcm_hw_params_test_format(pcm, params, entry.second) == 0; });
    if (format == formats.end()) {
        return fail("the device offers no known sample format");
    }
    StreamConfig config{.sample_rate = preferred_rate, .channels = 1, .sample_format = format->first};
    TRY(check(snd_pcm_hw_params_set_format(pcm, params, format->second), "choosing a sample format"));
    // The "near" calls overwrite the wish with the device's choice: on a device with stereo only,
    // `channels` goes from 1 to 2. Nothing is applied to the device here; `start` builds its
    // parameters anew.
    TRY(check(snd_pcm_hw_params_set_channels_near(pcm, params, &config.channels), "choosing the channels"));
    TRY(check(snd_pcm_hw_params_set_rate_near(pcm, params, &config.sample_rate, nullptr), "choosing a sample rate"));
    return config;
}

Result<> Pcm::start(const StreamConfig& config) {
    auto* pcm = state_->pcm.get();
    const bool captures = state_->direction == StreamDirection::Input;
    TRY(set_hardware_params(pcm, config, captures ? capture_timing : playback_timing));
    state_->config = config;
    TRY(check(snd_pcm_get_params(pcm, &state_->buffer_size, &state_->period), "snd_pcm_get_params"));
    // Sound is written in whole periods, so the threshold must be a multiple of one to be reached
    // exactly. A buffer of 2000 frames with periods of 480 gives 2000 - 80 = 1920, which is four
    // periods.
    TRY(set_start_threshold(pcm, captures ? 1 : state_->buffer_size - (state_->buffer_size % state_->period)));
    return state_->start_capture();
}

const std::string& Pcm::name() const {
    return state_->name;
}

uint32_t Pcm::sample_rate() const {
    return state_->config.sample_rate;
}

// Counted in frames, which equal mono samples whatever number of channels the device has.
size_t Pcm::period_samples() const {
    return state_->period;
}

size_t Pcm::buffer_samples() const {
    return state_->buffer_size;
}

Result<> Pcm::run(const StopToken& stop, const std::function<Result<>()>& serve) {
    const StopDescriptor stop_descriptor(stop);
    if (stop_descriptor.get() < 0) {
        return fail(os_error().context("eventfd"));
    }
    while (!stop.requested()) {
        TRY(state_->wait(stop_descriptor.get()));
        // Some plug-ins report no progress to the cheaper snd_pcm_avail_update, although poll keeps waking.
        const snd_pcm_sframes_t available = snd_pcm_avail(state_->pcm.get());
        TRY(state_->recover(available, "snd_pcm_avail"));
        // After a recovered xrun the count is still negative. As zero it gives no turns, and the
        // next round measures again.
        state_->available = std::max<snd_pcm_sframes_t>(available, 0);
        // A sound server stays readable while a fragment is half read, so capture takes all there is at once.
        const size_t turns = state_->direction == StreamDirection::Input ? std::min<size_t>(state_->available, 1)
                                                                         : state_->available / state_->period;
        // With 1000 frames free and periods of 480, playback gets two turns and the other 40
        // frames wait. Capture gets one turn, or none when nothing has come.
        for (size_t turn = 0; turn < turns; ++turn) {
            TRY(serve());
        }
    }
    return {};
}

Result<> Pcm::read(std::vector<float>& mono) {
    auto* pcm = state_->pcm.get();
    state_->buffer.resize(snd_pcm_frames_to_bytes(pcm, state_->available));
    const snd_pcm_sframes_t frames = snd_pcm_readi(pcm, state_->buffer.data(), state_->available);
    // A recovered failure returns success and leaves `mono` as it was.
    if (frames < 0) {
        return state_->recover(frames, "snd_pcm_readi");
    }
    state_->interleaved.clear();
    // Fewer frames may come than were asked for, so only their bytes are converted. In 16-bit
    // stereo, 480 frames are 1920 bytes, 960 interleaved samples and 480 mono ones.
    append_from_device(state_->config.sample_format,
                       std::span(state_->buffer).first(snd_pcm_frames_to_bytes(pcm, frames)), state_->interleaved);
    media::append_as_mono(state_->interleaved, state_->config.channels, mono);
    return {};
}

Result<> Pcm::write(std::span<const float> mono) {
    state_->buffer.clear();
    append_for_device(state_->config.sample_format, mono, state_->config.channels, state_->buffer);
    // The length is in frames, and each mono sample has become one frame across the channels.
    // `run` calls only when a whole period has room.
    return state_->recover(snd_pcm_writei(state_->pcm.get(), state_->buffer.data(), mono.size()), "snd_pcm_writei");
}

} // namespace tarnvel::daemon
