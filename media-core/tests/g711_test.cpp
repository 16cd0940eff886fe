/*
 * Checks the G.711 coder one sample at a time. Files for the WAV reader are joined in memory from
 * a fixed header and chunks. The reader answers with an error or an optional clip, which is empty
 * for a file it leaves to others.
 */
#include "base/testing/expect.h"
#include "media-core/g711.h"
#include "media-core/g711_wav.h"

#include <gtest/gtest.h>

namespace tarnvel::media {
namespace {

using namespace std::string_literals;
using namespace tarnvel::testing;

uint8_t encode(G711Law law, int sample) {
    std::vector<uint8_t> bytes;
    g711_encode(law, std::vector{static_cast<int16_t>(sample)}, bytes);
    return bytes.at(0);
}

int16_t decode(G711Law law, int code) {
    std::vector<int16_t> samples;
    g711_decode(law, std::vector{static_cast<uint8_t>(code)}, samples);
    return samples.at(0);
}

TEST(G711, MatchesTheStandardsValues) {
    using enum G711Law;
    // Coding loses detail: in mu-law 1000 plus the bias of 132 is 1132, in the step from 1088 to
    // 1152, whose middle less the bias is 988.
    for (const auto& [law, sample, code, decoded] : {std::tuple{Mu, 0, 0xFF, 0},
                                                     {Mu, 1000, 0xCE, 988},
                                                     {Mu, 32767, 0x80, 32124},
                                                     {Mu, -32768, 0x00, -32124},
                                                     {A, 0, 0xD5, 8},
                                                     {A, -1, 0x55, -8},
                                                     {A, 1000, 0xFA, 1008},
                                                     {A, 32767, 0xAA, 32256},
                                                     {A, -32768, 0x2A, -32256}}) {
        EXPECT_EQ(encode(law, sample), code) << sample;
        EXPECT_EQ(decode(law, code), decoded) << sample;
    }
}

TEST(G711, EveryCodeSurvivesDecodingAndEncoding) {
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(encode(G711Law::A, decode(G711Law::A, code)), code);
        // Mu-law has two zeros: 0x7F and 0xFF both decode to 0, which encodes as 0xFF. A-law has
        // none.
        EXPECT_EQ(encode(G711Law::Mu, decode(G711Law::Mu, code)), code == 0x7F ? 0xFF : code);
    }
}

std::string chunk(const std::string& id, const std::string& body) {
    // Only the lowest of the four size bytes is set, so a body must stay under 256 bytes. The size
    // leaves out the padding: "odd" says 3 and takes 4.
    return id + static_cast<char>(body.size()) + "\0\0\0"s + body + std::string(body.size() % 2, '\0');
}

std::string format(char code, char channels = 1) {
    return chunk("fmt ", std::string{code, 0, channels, 0} + "\x40\x1f\0\0"s + std::string(8, '\0'));
}

const std::string riff = "RIFF\0\0\0\0WAVE"s;

TEST(G711Wav, FindsItsChunksWhereverTheyLie) {
    const std::string data = chunk("data", "\x80\xff");
    // Zero channels are read as one, and a data size that runs past the end takes what the file
    // still has.
    for (const std::string& body : {format(7) + data, data + format(7), format(7, 0) + chunk("LIST", "odd") + data,
                                    format(7) + "data\xff\xff\xff\xff\x80\xff"}) {
        const AudioClip clip = must(must(load_g711_wav(riff + body)));
        EXPECT_EQ(clip.sample_rate, 8000);
        EXPECT_EQ(clip.samples, (std::vector{32124 / 32768.0F, 0.0F}));
    }
}

TEST(G711Wav, AveragesTheChannels) {
    // The frames are 32256 with -32256, which average to 0, and 32256 with 8.
    const AudioClip clip = must(must(load_g711_wav(riff + format(6, 2) + chunk("data", "\xaa\x2a\xaa\xd5"))));
    EXPECT_EQ(clip.samples, (std::vector{0.0F, (32256 + 8) / 65536.0F}));
}

TEST(G711Wav, LeavesOtherFilesToOtherReaders) {
    for (const std::string& file : {"RIFF"s, riff, riff + format(1) + chunk("data", "xx"),
                                    riff + format(7).substr(0, 22), riff + "junk\xff\xff\xff\xff" + format(7)}) {
        EXPECT_FALSE(must(load_g711_wav(file)));
    }
    // Once the format is G.711, missing data is an error and no longer an empty optional.
    EXPECT_EQ(error_of(load_g711_wav(riff + format(7))), "G.711 WAV has no data chunk");
}

} // namespace
} // namespace tarnvel::media
