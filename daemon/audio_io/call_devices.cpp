/*
 * Opens the microphone and then the speaker of a call on the blocking pool, and closes them as a
 * pair. A failure or a stop on the way leaves neither open.
 */
#include "daemon/audio_io/call_devices.h"

#include "base/async/blocking.h"

namespace tarnvel::daemon {
namespace {

template <class Device>
Task<Result<Device>> open_device(StreamDirection direction, AudioSettings settings, StopToken stop) {
    if (!stop.requested()) {
        // Captures the settings by copy, because the opening may outlast this coroutine when the
        // stop cuts the wait short.
        const auto opening = start_blocking("opening the device", [settings] { return Device::open(settings); });
        if (auto opened = co_await opening.take(stop)) {
            co_return with_context(std::move(*opened), "open {} device", direction);
        }
    }
    co_return fail("the call ended while its sound devices were opening");
}

} // namespace

Task<> CallDevices::close() const {
    // Calling `close` already stops the microphone, so it is not recording while the speaker plays
    // out its queue.
    Task<> input_closed = input.close();
    co_await output.close();
    co_await std::move(input_closed);
}

Task<Result<CallDevices>> open_call_devices(AudioSettings settings, StopToken stop) {
    CO_TRY_ASSIGN(InputSource input, co_await open_device<InputSource>(StreamDirection::Input, settings, stop));
    auto output = co_await open_device<OutputSink>(StreamDirection::Output, settings, stop);
    if (!output) {
        co_await input.close();
        co_return fail(output.error());
    }
    co_return CallDevices{std::move(input), std::move(*output)};
}

} // namespace tarnvel::daemon
