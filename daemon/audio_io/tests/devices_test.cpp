/*
 * Runs the device layer against a private sound card: listing, opening by saved id, falling back,
 * failing, abandoning, closing and unplugging. A test usually shapes the card's ALSA configuration
 * first, then judges the outcome by log text, error chains and measured tones. Captured sound is
 * measured frame by frame as it arrives, played sound in what the card recorded from its speaker.
 * Blocking work that a test leaves behind is drained while the card and the log capture still
 * exist.
 */
#include "base/async/blocking.h"
#include "base/async/task_group.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "daemon/audio_io/audio_devices.h"
#include "daemon/audio_io/call_devices.h"
#include "daemon/audio_io/testing/sound_card.h"
#include "media-core/testing/tone.h"

#include <boost/asio/local/stream_protocol.hpp>
#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace tarnvel::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr Duration patience = 30s;

struct Devices : ::testing::Test {
    void TearDown() override { EXPECT_TRUE(drain_blocking_pool(patience)); }

    SoundCard card;
    LogCapture log;
};

// Skips frames until one holds the tone at 0.49 to 0.51, since the card hums at 0.5; the first
// frames may be silent or catch the tone's start.
Task<bool> picks_up(const InputSource& input, int hertz) {
    for (const Instant deadline = now() + patience; now() < deadline;) {
        const auto frame = must(co_await input.frames().pop());
        EXPECT_EQ(frame.samples.size(), frame.sample_rate / 50);
        if (std::abs(level_at(hertz, frame.samples, frame.sample_rate) - 0.5) < 0.01) {
            co_return true;
        }
    }
    co_return false;
}

TEST_F(Devices, AreListedByTheDirectionsTheyOpenInAndQuietly) {
    card.configure(R"(pcm.null { type null hint.description "Nothing" })");
    ::testing::internal::CaptureStderr();
    // alsa-lib prints its errors to stderr by default, so the capture spans the whole listing.
    const AudioDevices devices = must(list_audio_devices());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Json(devices).dump(), R"({"source":"local-device","inputs":[)"
                                    R"({"id":"default","label":"default","is_default":true},)"
                                    R"({"id":"test_mic","label":"test_mic","is_default":false}],"outputs":[)"
                                    R"({"id":"default","label":"default","is_default":true},)"
                                    R"({"id":"test_speaker","label":"test_speaker","is_default":false}]})");
}

/// Waits until the speaker has played that much of the tone, and gives how much it played.
Task<Duration> played(const SoundCard& card, int hertz, Duration enough) {
    constexpr size_t window = SoundCard::sample_rate / 50;
    Duration sounding{};
    for (const Instant deadline = now() + patience; sounding < enough && now() < deadline; co_await wait_any(10ms)) {
        // The recording comes back from its beginning on each pass, so the sum restarts at zero;
        // adding to the last one would count the same windows twice.
        const auto heard = card.heard();
        sounding = {};
        // Counts whole windows of 20 ms, 960 samples at 48000 Hz. One that the tone fills in part
        // may stay under 0.4 and add nothing, which is why 260 ms are enough for a tone of 300 ms.
        for (size_t start = 0; start + window <= heard.size(); start += window) {
            sounding +=
                level_at(hertz, std::span(heard).subspan(start, window), SoundCard::sample_rate) > 0.4 ? 20ms : 0ms;
        }
    }
    co_return sounding;
}

ASYNC_TEST_F(Devices, TheSavedOnesAreOpenedAndTheSpeakerPlaysWhatItHoldsBeforeItIsReleased) {
    card.hum(1000);
    auto devices = must(co_await open_call_devices({"test_mic", "test_speaker", false}, {}));
    EXPECT_THAT(log.text(), HasSubstr("input stream device=test_mic sample_rate=48000 channels=1 sample_format=I16"));
    EXPECT_THAT(log.text(), HasSubstr("opening output stream device=test_speaker"));
    EXPECT_FALSE(devices.output.sidetone());
    EXPECT_TRUE(co_await picks_up(devices.input, 1000));

    card.listen();
    const auto sound = tone(400, 8000, 300ms).samples;
    // 300 ms at 8000 Hz are 2400 samples, pushed without pacing as 15 frames of 160, so that much
    // of the sound still waits to be played when close is called.
    for (auto start = sound.begin(); start != sound.end(); start += 160) {
        devices.output.push({{start, start + 160}, 8000});
    }
    co_await devices.close();
    EXPECT_EQ(log.count("input stream stopped") + log.count("output stream stopped"), 2);
    EXPECT_GE(co_await played(card, 400, 260ms), 260ms);
}

ASYNC_TEST_F(Devices, ASavedOneThatIsUnlistedOrOfTheOtherDirectionGivesWayToTheDefault) {
    // ALSA can open this name, but without a hint description it is not listed, and a saved device
    // has to be in the list.
    card.configure(R"(pcm.unlisted "test_mic")");
    const auto devices = must(co_await open_call_devices({"unlisted", "test_mic"}, {}));
    EXPECT_THAT(log.text(), HasSubstr("saved input device not found — falling back to default wanted=unlisted"));
    EXPECT_THAT(log.text(), HasSubstr("saved output device not found — falling back to default wanted=test_mic"));
    EXPECT_THAT(log.text(), HasSubstr("opening output stream device=default"));
}

ASYNC_TEST_F(Devices, AStereoMicrophoneIsMixedDown) {
    card.configure(R"(pcm.stereo {
                          type multi
                          slaves.a { pcm { type mmap_emul slave.pcm "test_mic" } channels 2 }
                          bindings [ { slave a channel 0 } { slave a channel 1 } ]
                          hint.description "Stereo"
                      })");
    card.hum(1000);
    const InputSource input = must(InputSource::open({.input_id = "stereo"}));
    EXPECT_THAT(log.text(), HasSubstr("device=stereo sample_rate=48000 channels=2"));
    // This tells averaging from adding: two channels at 0.5 average to 0.5 but add up to 1.0. The
    // size check in picks_up would also fail on frames that still held both channels.
    EXPECT_TRUE(co_await picks_up(input, 1000));
}

ASYNC_TEST_F(Devices, AStreamThatCannotBeBuiltFailsTheOpenAndFreesTheOtherDevice) {
    card.configure(R"(pcm.test_speaker.playback.pcm.device "gone")");
    EXPECT_THAT(error_of(co_await open_call_devices({}, {})), StartsWith("open output device: build_output_stream: "));
    EXPECT_EQ(log.count("input stream stopped"), 1);

    // The exclamation mark replaces the old definition instead of merging into it. This default is
    // found but cannot be reached, whereas the last case names a PCM that does not exist and
    // counts as having no device.
    card.configure(R"(pcm.!default { type pulse server "unix:/nonexistent" })");
    EXPECT_THAT(error_of(co_await open_call_devices({}, {})),
                StartsWith("open input device: query default input config: snd_pcm_open: "));

    card.configure(R"(pcm.!default "gone")");
    EXPECT_EQ(error_of(co_await open_call_devices({}, {})), "open input device: no default input device");
}

ASYNC_TEST_F(Devices, AnOpenThatHangsCanBeAbandoned) {
    const TempDir dir;
    const Executor executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::acceptor silent_server(executor, (dir / "socket").native());
    card.configure(fmt::format(R"(pcm.!default {{ type pulse server "unix:{}" }})", dir / "socket"));

    const StopSource hang_up;
    // Kept outside the coroutine so that the connection stays open and silent until the test ends;
    // a closed one could make the open fail by itself.
    std::optional<asio::local::stream_protocol::socket> connection;
    // A coroutine reaches its captures through the lambda object, so this has to be a named local
    // that lives until the join below.
    const auto hang_up_once_it_hangs = [&]() -> Task<> {
        connection = std::get<1>(co_await silent_server.async_accept(use_task));
        hang_up.request();
    };
    TaskGroup tasks(executor);
    tasks.spawn("hang up", hang_up_once_it_hangs());
    EXPECT_EQ(error_of(co_await open_call_devices({}, hang_up.token())),
              "the call ended while its sound devices were opening");
    co_await tasks.join();
}

ASYNC_TEST_F(Devices, DroppedOnesAreReleasedInTheBackground) {
    // The result is a temporary, so the devices are destroyed here without a close.
    must(co_await open_call_devices({}, {}));
    EXPECT_TRUE(drain_blocking_pool(patience));
    EXPECT_EQ(log.count("input stream stopped") + log.count("output stream stopped"), 2);
}

ASYNC_TEST_F(Devices, UnpluggingEndsBothStreamsWithOneWarningEach) {
    auto devices = must(co_await open_call_devices({}, {}));
    card.unplug();
    while (co_await devices.input.frames().pop()) {
    }
    // The frames below must meet a sink that has already closed, so they wait for this message.
    // Two are pushed to show that the warning is not repeated.
    for (const Instant deadline = now() + patience; log.count("output stream stopped") == 0 && now() < deadline;) {
        co_await wait_any(10ms);
    }
    devices.output.push(tone(440, 8000, 20ms));
    devices.output.push(tone(440, 8000, 20ms));
    EXPECT_EQ(log.count("capture stream reported an error"), 1);
    EXPECT_EQ(log.count("playback stream reported an error"), 1);
    EXPECT_EQ(log.count("output sink closed — dropping frame"), 1);
    co_await devices.close();
}

TEST_F(Devices, PlaybackGoesOnAfterAnUnderrun) {
    Pcm pcm = must(Pcm::open("test_speaker", StreamDirection::Output));
    must(pcm.start(must(pcm.default_config())));
    EXPECT_LE(pcm.period_samples(), 960);
    const StopSource stop;
    int periods = 0;
    must(pcm.run(stop.token(), [&] {
        // Half a second without a write runs the device dry. The 40 periods after it show that the
        // stream was restarted and takes sound again.
        if (++periods == 20) {
            std::this_thread::sleep_for(500ms);
        } else if (periods == 60) {
            stop.request();
        }
        return pcm.write(std::vector<float>(pcm.period_samples()));
    }));
    EXPECT_GE(log.count("restarting the stream after an xrun"), 1);
}

} // namespace
} // namespace tarnvel::daemon
