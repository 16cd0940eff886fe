#pragma once

#include "base/async/stop.h"
#include "base/error.h"
#include "daemon/audio_io/sample_format.h"

#include <memory>

/// The layer over ALSA. Everything here may block.
namespace tarnvel::daemon {

BOOST_DEFINE_ENUM_CLASS(StreamDirection, Input, Output)

inline constexpr std::string_view default_pcm_name = "default";

/// The names in the device hints, in their order and without "null". Only opening one tells its directions.
Result<std::vector<std::string>> list_pcm_names();

struct StreamConfig {
    uint32_t sample_rate = 0;
    unsigned channels = 0;
    SampleFormat sample_format{};
};

/// One direction of one sound device, used by one thread at a time. It deals in mono samples, whatever the device
/// does, and recovers from under- and overruns by itself: an error means that the device is lost.
class Pcm {
public:
    /// Fails at once when the device is busy.
    static Result<Pcm> open(const std::string& name, StreamDirection direction);

    Pcm(Pcm&&) noexcept;
    Pcm& operator=(Pcm&&) noexcept;
    ~Pcm();

    /// The nearest that the device comes to 16-bit mono at 48000 Hz.
    Result<StreamConfig> default_config() const;
    /// Sets the stream up and starts it.
    Result<> start(const StreamConfig& config);

    const std::string& name() const;
    /// Of a started stream.
    uint32_t sample_rate() const;
    size_t period_samples() const;
    size_t buffer_samples() const;

    /// Calls `serve` whenever there is sound to read or room for a period, until the stop or a failure.
    Result<> run(const StopToken& stop, const std::function<Result<>()>& serve);
    /// For `serve`, which appends all that was captured or writes one period.
    Result<> read(std::vector<float>& mono);
    Result<> write(std::span<const float> mono);

private:
    struct State;

    explicit Pcm(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

} // namespace tarnvel::daemon
