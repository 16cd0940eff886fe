/*
 * Runs RecognizerSession with the speech library on the tiny model and synthetic tones, and
 * compares events and errors as text. The fixture installs the model in a folder of its own and
 * names it in the settings, so the hub cache plays no part. Some tests then spoil a file or a
 * setting before they open a session.
 */
#include "asr/backends/sherpa_library.h"
#include "asr/session.h"
#include "asr/testing/tiny_model.h"
#include "asr/tests/example_model.h"
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"

#include <gmock/gmock.h>

#include <thread>

namespace tarnvel::asr {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

struct Session : ::testing::Test {
    Session() { install_tiny_model(example_model, dir.path()); }

    AsrResult<RecognizerSession> open() const { return RecognizerSession::open_recognizer(settings); }

    /// Feeds 20 ms at a time, then finishes.
    static std::vector<std::string> transcribe(RecognizerSession& session, std::span<const float> samples) {
        // 320 samples. The input's length must be a multiple of it, or the last first(frame) would
        // reach past the end; speech gives 4800 samples per tone and 19200 per silence, which are
        // 15 and 60 frames.
        constexpr size_t frame = sample_rate / 50;
        std::vector<std::string> lines;
        const auto keep = [&](const TranscriptEvents& events) {
            std::ranges::transform(events, std::back_inserter(lines), diagnostic<TranscriptEvent>);
        };
        for (; !samples.empty(); samples = samples.subspan(frame)) {
            keep(must(session.push_audio(samples.first(frame))));
        }
        keep(must(session.finish_session()));
        return lines;
    }

    const TempDir dir;
    RecognizerSettings settings{example_model, dir.path()};
};

TEST_F(Session, ReportsEachChangeOfTheTextAndClosesUtterancesAtEndpointsAndAtTheEnd) {
    auto session = must(open());
    // The second tone ends at 600 ms and the silence at 1800. The endpoint comes at 1220, within
    // the silence, and the next utterance starts there, not where its tone does. The last Final
    // comes from finish_session, at the full 2100 ms.
    EXPECT_THAT(transcribe(session, speech({low, mid, silence, high}, sample_rate)),
                ElementsAre(R"(Partial { text: "low", end_ms: 60 })", R"(Partial { text: "low mid", end_ms: 380 })",
                            R"(Final { text: "low mid", start_ms: 0, end_ms: 1220 })",
                            R"(Partial { text: "high", end_ms: 1860 })",
                            R"(Final { text: "high", start_ms: 1220, end_ms: 2100 })"));

    EXPECT_EQ(error_of(session.push_audio(speech({low}, sample_rate))), "session already finished");
    EXPECT_EQ(error_of(session.finish_session()), "session already finished");
}

TEST_F(Session, ALongSilenceSaysNothingButMovesTheStartOfTheNextUtterance) {
    auto session = must(open());
    // The mid tone starts at 3600 ms, but its utterance starts at 2460, where the last endpoint
    // without text fell. Such endpoints give no event.
    EXPECT_THAT(transcribe(session, speech({silence, silence, silence, mid, silence}, sample_rate)),
                ElementsAre(StartsWith("Partial"), R"(Final { text: "mid", start_ms: 2460, end_ms: 4500 })"));
}

TEST_F(Session, TheSettingsReachTheLibrary) {
    settings.beam_search = true;
    settings.enable_endpoint = false;
    auto session = must(open());
    // Without endpoints the silence closes nothing: one Final from finish_session covers all 300 +
    // 1200 + 300 ms.
    EXPECT_EQ(transcribe(session, speech({low, silence, high}, sample_rate)).back(),
              R"(Final { text: "low high", start_ms: 0, end_ms: 1800 })");
}

// Left to itself, the library answers each of these with an exception, an exit or a crash.
TEST_F(Session, ABrokenModelIsAnErrorAndNotTheEndOfTheProcess) {
    const auto files = tiny_model_files(example_model);
    const std::string& encoder = files.at("encoder.onnx");
    const std::string& joiner = files.at("joiner.onnx");
    // The replaced names keep their length, because ONNX is a protobuf format whose strings carry
    // a length prefix. An empty file is a valid empty message, so it fails only for lack of
    // metadata. 99999999999 does not fit 32 bits.
    const struct {
        const char* file;
        std::string content;
        const char* error;
    } cases[] = {
        {"joiner.onnx", joiner.substr(0, 60), "loading the model failed"},
        {"encoder.onnx", encoder.substr(0, 60), "encoder.onnx: not a whole ONNX model"},
        {"encoder.onnx", "", "lacks model_type"},
        {"encoder.onnx", replace_all(encoder, "decode_chunk_len", "decode_chunk_xxx"), "lacks decode_chunk_len"},
        {"encoder.onnx", replace_all(encoder, "d_model", "x_model"), "lacks d_model"},
        {"encoder.onnx", replace_all(encoder, "lstm", "mtsl"), "unknown model type mtsl"},
        {"decoder.onnx", joiner, "lacks vocab_size"},
        {"tokens.txt", "<blk> 0\nlow one\n", "tokens.txt: line 2 is not a symbol and a number"},
        {"tokens.txt", "<blk> 0 0\n", "line 1"},
        {"tokens.txt", "<blk> 99999999999 \n", "line 1"},
        {"tokens.txt", "", "the file is empty"},
    };
    for (const auto& [file, content, error] : cases) {
        // Restores all the files, so that each case breaks just one.
        install_tiny_model(example_model, dir.path());
        dir.write(file, content);
        EXPECT_THAT(error_of(open()), AllOf(StartsWith("backend error: "), HasSubstr(error)));
    }

    install_tiny_model(example_model, dir.path());
    settings.model.joiner.reset();
    EXPECT_THAT(error_of(open()), HasSubstr("not a streaming model of this family"));

    // A 0xFF byte is never valid UTF-8. settings.model still has no joiner, so the path has to be
    // refused before the kind of model is.
    settings.model_dir = dir / "\xff";
    install_tiny_model(example_model, *settings.model_dir);
    EXPECT_THAT(error_of(open()), StartsWith("backend error: non-UTF-8 path: "));
}

TEST_F(Session, AWordThatTheTokensLackFailsTheDecoding) {
    // CRLF, an empty line, a line without a word, a tab and a missing last newline are all
    // accepted. The high tone's word has no entry, so only decoding it fails.
    dir.write("tokens.txt", "<blk> 0\r\n\n 1\nmid\t2");
    auto session = must(open());
    must(session.push_audio(speech({mid}, sample_rate)));
    EXPECT_THAT(error_of(session.push_audio(speech({high}, sample_rate))),
                StartsWith("backend error: decoding failed"));
}

// One call's recognisers close while the next call's open: each of them must load.
TEST_F(Session, RecognisersOpenWhileOthersClose) {
    constexpr int rounds = 300;
    std::vector<std::string> failures;
    std::mutex failures_lock;
    const auto open_and_close = [&] {
        for (int i = 0; i < rounds; ++i) {
            // Each session closes at the end of this if statement, so one thread's closing can
            // meet the other's opening.
            if (auto session = open(); !session) {
                const std::scoped_lock lock(failures_lock);
                failures.push_back(session.error().message());
            }
        }
    };
    {
        // The jthreads join at the end of this block, so failures can be read below without the
        // lock.
        const std::jthread one(open_and_close);
        const std::jthread other(open_and_close);
    }
    EXPECT_THAT(failures, IsEmpty());
}

TEST(SpeechLibrary, OnlyTheVersionWhoseInterfaceWeKnowIsUsed) {
    // The three calls fail at successive steps: opening the file, finding the version function and
    // comparing the version.
    EXPECT_THAT(error_of(sherpa::Library::load("/nowhere/library.so")), StartsWith("cannot load the speech library"));
    EXPECT_EQ(error_of(sherpa::Library::load("libm.so.6")), "the speech library lacks SherpaOnnxGetVersionStr");
    EXPECT_EQ(error_of(sherpa::Library::load(OTHER_SHERPA_VERSION)),
              "the speech library is version 1.12.0, not 1.13.8");
}

} // namespace
} // namespace tarnvel::asr

// The library loses 8 bytes whenever it throws from there.
extern "C" const char* __lsan_default_suppressions() { // NOLINT
    return "leak:SherpaOnnxCreateOnlineRecognizer";
}
