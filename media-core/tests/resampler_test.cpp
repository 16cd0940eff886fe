/*
 * Checks the streaming resampler's arguments, its buffering and its sound. Input is gathered into
 * chunks, and an incomplete one waits for more samples or for `flush`. The buffering tests feed
 * silence, as only the counts matter there, and the sound tests measure tones.
 */
#include "base/testing/expect.h"
#include "media-core/resampler.h"
#include "media-core/testing/tone.h"

#include <gtest/gtest.h>

namespace tarnvel::media {
namespace {

using namespace std::chrono_literals;
using namespace tarnvel::testing;

// Nothing is flushed here, so a clip that ends inside a chunk would lose its tail.
std::vector<float> resample(const AudioClip& clip, uint32_t to_rate) {
    auto resampler = must(StreamingResampler::create(clip.sample_rate, to_rate, clip.sample_rate / frames_per_second));
    std::vector<float> output;
    must(resampler.resample_chunk(clip.samples, output));
    return output;
}

TEST(Resampler, RefusesWhatItCannotConvert) {
    // Equal rates do not excuse a zero rate, though they do excuse a zero chunk size, as the next
    // test shows.
    EXPECT_EQ(error_of(StreamingResampler::create(0, 0, 160)), "sample rate must be non-zero");
    EXPECT_EQ(error_of(StreamingResampler::create(0, 16000, 0)), "sample rate must be non-zero");
    EXPECT_EQ(error_of(StreamingResampler::create(8000, 16000, 0)), "chunk_size must be non-zero");
    EXPECT_EQ(error_of(StreamingResampler::create(4'000'000'000, 8000, 160)), "sample rate must be at most 768000 Hz");
}

TEST(Resampler, EqualRatesPassThroughAtOnce) {
    // The sample already there shows that output is appended and not replaced.
    std::vector<float> output{0.5F};
    must(must(StreamingResampler::create(8000, 8000, 0)).resample_chunk(std::vector{0.25F, -1.0F}, output));
    EXPECT_EQ(output, (std::vector{0.5F, 0.25F, -1.0F}));
}

TEST(Resampler, ConvertsWholeChunksAndKeepsTheRest) {
    auto resampler = must(StreamingResampler::create(8000, 16000, 160));
    std::vector<float> output;
    // 100 and 60 make the first chunk of 160, which gives 320. Then 400 makes two more and leaves
    // 80, 79 brings that to 159, and the last sample completes the fourth.
    for (const auto& [fed, total] : {std::pair{100, 0}, {60, 320}, {400, 960}, {79, 960}, {1, 1280}}) {
        must(resampler.resample_chunk(std::vector<float>(fed), output));
        EXPECT_EQ(output.size(), total);
    }
}

TEST(Resampler, FlushesWhatFillsNoChunk) {
    auto resampler = must(StreamingResampler::create(8000, 16000, 80));
    std::vector<float> output;
    // A packet of 254.5 ms, which is no multiple of the chunk, and then one of 20 ms.
    for (const auto& [fed, total] : {std::pair{2036, 4072}, {160, 4392}}) {
        must(resampler.resample_chunk(std::vector<float>(fed), output));
        // Of 2036 samples, 25 chunks take 2000 and the flush the other 36. The resampler must
        // still work afterwards, and the total may not drift.
        must(resampler.flush(output));
        EXPECT_NEAR(static_cast<double>(output.size()), total, 2) << fed;
    }
}

TEST(Resampler, KeepsPitchLevelAndLength) {
    for (const auto& [from, to] : {std::pair{8000U, 48000U}, {48000, 8000}, {44100, 16000}, {16000, 44100}}) {
        const auto output = resample(tone(1000, from, 1s), to);
        EXPECT_EQ(output.size(), to) << from;
        EXPECT_NEAR(level_at(1000, output, to), 0.5, 0.005) << from;
    }
}

TEST(Resampler, RejectsAliasesAndImages) {
    // 5000 Hz lies above half of 8000 and would fold to 8000 - 5000 = 3000 Hz. In the other
    // direction 3000 Hz would leave an image at 5000.
    EXPECT_LT(level_at(3000, resample(tone(5000, 48000, 1s), 8000), 8000), 1e-5);
    EXPECT_LT(level_at(5000, resample(tone(3000, 8000, 1s), 48000), 48000), 1e-5);
}

} // namespace
} // namespace tarnvel::media
