/*
 * Runs real transcriber workers against a tiny model whose words are tones, and checks what
 * reaches the event bus and the log. The fixture installs the model in a temporary folder and
 * subscribes to the bus before a transcriber exists, so no event is missed. Tests push tones
 * through a handle, end the audio by finishing, dropping the handle or shutting down, and then
 * read back what each channel published. The failure tests count log lines instead, because a
 * worker's failure reaches the caller in no other way.
 */
#include "asr/testing/tiny_model.h"
#include "base/async/wait.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "base/testing/sandbox.h"
#include "daemon/asr/presets.h"
#include "daemon/asr/transcriber.h"
#include "daemon/asr/worker.h"
#include "daemon/db/db.h"
#include "media-core/testing/tone.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using enum TranscriptChannel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Has to match the message in `AsrWorker::offer` to the letter, since the tests find it by
// searching the captured log.
constexpr auto queue_full = "ASR queue full — dropping audio chunk";

struct Transcription : ::testing::Test {
    // The body runs after the members below are built, so the folder and the file names in `model`
    // already exist here.
    Transcription() { install_tiny_model(model, dir.path()); }

    Task<Transcriber> make_transcriber() const {
        co_return Transcriber(co_await asio::this_coro::executor, bus, "owner");
    }

    /// What a channel has published so far: "partial low @300" and "final low 0-1500".
    std::vector<std::string> heard(TranscriptChannel channel) {
        // Both channels share one subscription, so draining it sorts lines for either. Those of
        // the channel not asked for stay in `lines` until its own call.
        while (const auto delivery = events.try_receive()) {
            if (const auto* partial = std::get_if<event::TranscriptPartial>(delivery->event.get())) {
                EXPECT_EQ(partial->call_id, call_id);
                lines[partial->channel].push_back(fmt::format("partial {} @{}", partial->text, partial->ts_ms));
            } else {
                const auto& line = std::get<event::TranscriptFinal>(*delivery->event);
                EXPECT_EQ(line.call_id, call_id);
                lines[line.channel].push_back(fmt::format("final {} {}-{}", line.text, line.ts_ms, line.end_ms));
            }
        }
        // Hands the lines over and leaves the channel empty, so the next call returns only what is
        // new.
        return std::exchange(lines[channel], {});
    }

    const TempDir dir;
    const asr::AsrModelSpec model = model_spec_for(AsrPreset::En, "owner");
    const CallAsrConfig config{dir.path(), true, AsrPreset::En};
    const CallId call_id = Uuid::random();
    const EventBus bus;
    // Initialised from `bus`, so it must stay declared after it.
    EventSubscription events = bus.subscribe();
    std::map<TranscriptChannel, std::vector<std::string>> lines;
    const LogCapture log;
};

// One call makes one chunk however many tones it holds, and the worker's queue counts chunks, not
// length.
void say(const AsrHandle& handle, TranscriptChannel channel, std::initializer_list<int> tones, uint32_t rate = 8000) {
    handle.push_asr_chunk(channel, as_pcm16(speech(tones, rate)));
}

TEST(RecogniserSamples, AreTheSamplesOver32767) {
    std::vector<float> converted;
    append_recogniser_samples(std::vector<int16_t>{32767, -32768, 0, -16384}, converted);
    EXPECT_THAT(converted,
                ElementsAre(1.0F, static_cast<float>(-32768 / 32767.0), 0.0F, static_cast<float>(-16384 / 32767.0)));
    // Dividing by 32767 rather than 32768 makes the lowest sample overshoot: -32768 / 32767.0 is
    // about -1.00003.
    EXPECT_LT(converted[1], -1.0F);
}

ASYNC_TEST_F(Transcription, EachChannelIsTranscribedAtEitherRateUpToItsLastWord) {
    const Transcriber transcriber = co_await make_transcriber();
    for (const uint32_t rate : {8000, 16000}) {
        const AsrHandle handle = must(co_await transcriber.start_asr_workers(call_id, config, rate));
        // Three chunks are exactly the queue's capacity, so none is lost even if the worker is
        // still loading its model.
        say(handle, Local, {low}, rate);
        say(handle, Local, {mid, silence}, rate);
        say(handle, Local, {high}, rate);
        say(handle, Remote, {high, low}, rate);
        co_await handle.finish_asr_workers();
        // A tone lasts 300 ms and the silence 1200, so the second chunk ends at 300 + 300 + 1200 =
        // 1800. The silence closes the first utterance by itself; `high` gets its final line only
        // because the session is finished.
        EXPECT_THAT(heard(Local), ElementsAre("partial low @300", "partial low mid @1800", "final low mid 0-1800",
                                              "partial high @2100", "final high 1800-2100"));
        EXPECT_THAT(heard(Remote), ElementsAre("partial high low @600", "final high low 0-600"));
    }
    co_await transcriber.shutdown();
}

ASYNC_TEST_F(Transcription, TheLastUtteranceSurvivesADroppedHandleAndAShutdown) {
    const Transcriber transcriber = co_await make_transcriber();
    // The handle is a temporary, gone at the end of this statement. The two events awaited next
    // are the partial and the final line, which shows that dropping it ends the audio without a
    // shutdown.
    say(must(co_await transcriber.start_asr_workers(call_id, config, 8000)), Local, {low});
    for (int i = 0; i < 2; ++i) {
        CO_ASSERT(co_await events.receive());
    }

    const AsrHandle kept = must(co_await transcriber.start_asr_workers(call_id, config, 8000));
    say(kept, Remote, {mid});
    co_await transcriber.shutdown();
    EXPECT_THAT(heard(Remote), ElementsAre("partial mid @300", "final mid 0-300")) << log.text();
    // Once the group has been told to stop, a start gives nothing.
    EXPECT_FALSE(co_await transcriber.start_asr_workers(call_id, config, 8000));
}

std::set<std::string> thread_names() {
    std::set<std::string> names;
    for (const auto& thread : fs::directory_iterator("/proc/self/task")) {
        // The file ends in a newline, hence the trim. A thread may end while the folder is being
        // listed, and then counts as an empty name.
        names.emplace(trim(read_file(thread.path() / "comm").value_or("")));
    }
    return names;
}

ASYNC_TEST_F(Transcription, ARecogniserThatHangsLosesAudioAndHoldsUpNobody) {
    // Opening a pipe blocks until its other end is opened.
    const fs::path tokens = dir / model.tokens;
    // `mkfifo` fails on a path that exists, so the installed file goes first.
    fs::remove(tokens);
    CO_ASSERT(::mkfifo(tokens.c_str(), 0600) == 0);
    const Transcriber transcriber = co_await make_transcriber();
    const AsrHandle handle = must(co_await transcriber.start_asr_workers(call_id, config, 8000));
    for (int i = 0; i < 5; ++i) {
        say(handle, Remote, {low});
    }
    // Neither worker gets past opening its recogniser, so nothing is popped: of five chunks three
    // fill the queue and two are dropped.
    EXPECT_EQ(log.count(queue_full), 2);

    // "asr-", four digits of the id and "-Remote" make 4 + 4 + 7 = 15 bytes, the longest thread
    // name that Linux keeps whole.
    const std::string prefix = "asr-" + call_id.to_string().substr(0, 4);
    while (!thread_names().contains(prefix + "-Local") || !thread_names().contains(prefix + "-Remote")) {
        co_await wait_any(1ms);
    }
    // The token is requested beforehand, so finishing must return although both threads still
    // hang. If it waited for them the test would never reach the loop that frees them.
    const StopSource impatient;
    impatient.request();
    co_await handle.finish_asr_workers(impatient.token());

    // Opening for both reading and writing does not block on Linux, and it releases a thread
    // waiting to read. Closing again leaves that thread an empty token file, so its recogniser
    // fails. It is repeated because the two threads may arrive at different times.
    while (log.count("ASR worker init failed") < 2) {
        ::close(::open(tokens.c_str(), O_RDWR));
        co_await wait_any(1ms);
    }
    co_await transcriber.shutdown();
}

ASYNC_TEST_F(Transcription, AFailedRecogniserIsLoggedAndItsAudioIsDroppedQuietly) {
    const Transcriber transcriber = co_await make_transcriber();
    const CallAsrConfig empty_dir{dir / "empty", true, AsrPreset::En};
    for (const auto& [failing, rate, line] :
         {std::tuple{empty_dir, 8000U, "ASR worker init failed"}, {config, 0U, "ASR resampler init failed"}}) {
        const AsrHandle handle = must(co_await transcriber.start_asr_workers(call_id, failing, rate));
        co_await handle.finish_asr_workers();
        // The workers have ended and closed their queues, so five chunks, more than the capacity
        // of three, are refused as closed rather than full and log nothing.
        for (int i = 0; i < 5; ++i) {
            say(handle, Local, {low});
        }
        // One line from each of the two channels.
        EXPECT_EQ(log.count(line), 2) << log.text();
    }
    EXPECT_THAT(log.text(), HasSubstr("dir=Remote err=backend error: model file not found: "));
    EXPECT_EQ(log.count(queue_full), 0);
    EXPECT_THAT(heard(Local), IsEmpty());
    co_await transcriber.shutdown();
}

ASYNC_TEST_F(Transcription, StartsOnlyWhenEnabledAndWithoutAFolderOnlyFromTheHubCache) {
    const Transcriber transcriber = co_await make_transcriber();
    // The model's files lie directly in this folder and not under `hub/`, so the cache lookup does
    // not find them yet.
    const ScopedEnv cache("HF_HOME", dir.path());
    const CallAsrConfig from_cache{.enabled = true, .preset = AsrPreset::En};
    EXPECT_FALSE(co_await transcriber.start_asr_workers(call_id, {.model_dir = dir.path()}, 8000));
    EXPECT_EQ(log.text(), "");
    {
        // The variable names a folder with a working model, and the start must still refuse: only
        // the config's own folder or the cache counts.
        const ScopedEnv no_substitute("TARNVEL_ASR_MODEL_DIR", dir.path());
        EXPECT_FALSE(co_await transcriber.start_asr_workers(call_id, from_cache, 8000));
        EXPECT_THAT(log.text(), AllOf(HasSubstr("model not downloaded"), HasSubstr("preset=en")));
    }

    // The same files in the hub cache's layout are found, whatever the snapshot is called.
    install_tiny_model(model, dir / "hub/models--owner--sherpa-onnx-streaming-zipformer-en-2023-06-26/snapshots/any");
    say(must(co_await transcriber.start_asr_workers(call_id, from_cache, 8000)), Local, {mid});
    co_await transcriber.shutdown();
    EXPECT_THAT(heard(Local), ElementsAre("partial mid @300", "final mid 0-300"));
}

ASYNC_TEST(CallAsrSettings, OnlyTheChosenPresetsFolderCounts) {
    const TempDir dir;
    const Db db = must(co_await Db::open_at(dir / "test.db", EventBus()));
    EXPECT_FALSE(must(co_await call_asr_settings(db)).enabled);

    for (const auto& [preset, folder] :
         {std::pair{AsrPreset::En, std::optional<fs::path>("/en")}, {AsrPreset::Zh, std::nullopt}}) {
        // Only the English preset has a folder saved. Choosing Chinese must therefore give no
        // folder, not the English one.
        must(co_await db.set_asr_settings({true, preset, {{AsrPreset::En, "/en"}}}));
        const CallAsrConfig config = must(co_await call_asr_settings(db));
        EXPECT_EQ(std::tie(config.enabled, config.preset, config.model_dir), std::tuple(true, preset, folder));
    }
    co_await db.stop_followers();
}

} // namespace
} // namespace tarnvel::daemon
