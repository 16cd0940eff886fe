/*
 * Builds small WAV files in memory and checks how flow clips are decoded, refused and prepared for
 * download. `wav` writes the header from a `Header` and the samples from hex, so a case names only
 * what differs from 16-bit mono at 16,000 Hz. Files that go through the asset cache are first
 * written to a temporary directory.
 */
#include "base/crypto.h"
#include "base/testing/expect.h"
#include "base/testing/sandbox.h"
#include "daemon/flow_audio/clips.h"
#include "media-core/riff.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace testing;
using ::testing::ElementsAre;

struct Header {
    uint16_t code = 1;
    uint16_t bits = 16;
    uint16_t channels = 1;
    uint32_t rate = 16'000;
};

/// Its sizes claim 4 GiB, like those of a file that was written to a pipe.
std::string wav(Header header, std::string_view samples_in_hex) {
    std::string file = "RIFF\xff\xff\xff\xffWAVEfmt ";
    const auto append = [&](auto... values) { (media::append_little_endian(file, values), ...); };
    // The types of these values set the widths of the fields, so `0U` and `uint16_t{0}` are not
    // interchangeable. The RIFF start takes 12 bytes, the chunk's name and size 8 and its fields
    // 16, which puts the data chunk at byte 36 and the first sample at byte 44. Byte rate and
    // block alignment stay zero, so decoding has to manage without them.
    append(16U, header.code, header.channels, header.rate, 0U, uint16_t{0}, header.bits);
    return file + "data\xff\xff\xff\xff" + must(from_hex(samples_in_hex));
}

TEST(FlowClips, EveryUsualSampleFormatDecodesToMono) {
    // Samples are little-endian: in the 16-bit row "0040" is 0x4000, and 16,384 / 32,768 = 0.5.
    // The odd byte at the end of that row is dropped. Two channels are averaged, so 0.5 and 0 give
    // 0.25.
    for (const auto& [header, bytes, samples] :
         std::initializer_list<std::tuple<Header, const char*, std::vector<float>>>{
             {{.code = 7, .bits = 8, .rate = 8000}, "ff00", {0, -32124.0F / 32768}},
             {{.bits = 8}, "80c000", {0, 0.5, -1}},
             {{}, "0040008001", {0.5, -1}},
             {{.channels = 2}, "0040000000c000c0", {0.25, -0.5}},
             {{.bits = 24, .rate = 44'100}, "0000c0", {-0.5}},
             {{.bits = 32}, "00000020", {0.25}},
             {{.code = 3, .bits = 32}, "0000003f0000c07f000080ff", {0.5, 0, -1}},
             {{}, "", {}},
             // Below 50 Hz a frame holds no sample, and the clip ends as it begins.
             {{.rate = 49}, "0040", {0.5}},
             {{.code = 7, .bits = 8, .rate = 0}, "ff", {0}},
             {{.rate = 384'000}, "0040", {0.5}},
         }) {
        const media::AudioClip clip = must(decode_flow_clip(wav(header, bytes)));
        EXPECT_EQ(clip.samples, samples) << bytes;
        EXPECT_EQ(clip.sample_rate, header.rate);
    }
}

TEST(FlowClips, AFileThatCannotBePlayedSaysWhy) {
    const TempDir dir;
    // Cutting at 30 bytes leaves half a format chunk, and cutting at 36 ends the file just before
    // its data chunk. The last case is 44 + 67,108,864 - 43 bytes long, one more than the limit.
    // Note that 50 and 999 Hz are refused, while the decoding test accepts 49 Hz and 0.
    for (const auto& [file, error] : std::initializer_list<std::pair<std::string, std::string>>{
             {"OggS", "read WAV: not a RIFF/WAVE file"},
             {wav({}, "").substr(0, 30), "read WAV: no usable format chunk"},
             {wav({}, "").substr(0, 36), "read WAV: no data chunk"},
             {wav({.code = 6}, "").substr(0, 36), "G.711 WAV has no data chunk"},
             {wav({.code = 85}, "00"), "read WAV: unsupported sample format 85 with 16 bits"},
             {wav({.code = 0xFFFE}, "00"), "read WAV: unsupported sample format 65534 with 16 bits"},
             {wav({.bits = 0}, "00"), "read WAV: unsupported sample format 1 with 0 bits"},
             {wav({.channels = 0}, "00"), "read WAV: no channels"},
             {wav({.code = 7, .rate = 50}, "00"), "unsupported sample rate 50 Hz"},
             {wav({.rate = 999}, "0000"), "unsupported sample rate 999 Hz"},
             {wav({.rate = 384'001}, "0000"), "unsupported sample rate 384001 Hz"},
             {wav({.rate = 0xFFFFFFFF}, "0000"), "unsupported sample rate 4294967295 Hz"},
             {wav({}, "") + std::string((64 << 20) - 43, '\0'), "the file is larger than 67108864 bytes"},
         }) {
        dir.write("c", file);
        const Error refused = load_cached_asset(dir.path(), flow::AudioPrompt{"c"}).error();
        EXPECT_EQ(refused.chain(), R"(decoding cached flow asset "c": )" + error);
        // A fault in the file's content counts as a refused clip. A path that cannot be read as a
        // file, like the folder below, does not.
        EXPECT_TRUE(is_refused_clip(refused)) << error;
    }
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(is_refused_clip(load_cached_asset(dir.path(), flow::AudioPrompt{"folder"}).error()));
    EXPECT_EQ(error_of(load_cached_asset("/v", flow::AudioPrompt{"gone"})),
              R"(flow asset "gone" is not cached at /v/gone)");
    // `c` does exist in the parent directory, so it is the reference that is refused and not a
    // missing file.
    EXPECT_THAT(error_of(load_cached_asset(dir / "v", flow::AudioPrompt{"../c"})),
                ::testing::StartsWith("invalid asset ref"));
    EXPECT_THAT(error_of(load_cached_asset(dir.path(), "Hello")),
                ::testing::StartsWith("prompt has no pre-rendered audio"));
}

TEST(FlowClips, ADownloadIsAFloatWavAtTheClipsRate) {
    const TempDir dir;
    dir.write("v/c", wav({}, "00400080"));
    // The outer `must` unwraps the error, the inner one the case of no such file.
    const std::string file = must(must(prepare_flow_clip(dir / "v", "c")));
    EXPECT_EQ(to_hex(file), "524946464400000057415645666d742028000000feff0100803e000000fa000004002000"
                            "16002000010000000300000000001000800000aa00389b71"
                            "64617461080000000000003f000080bf");
    EXPECT_THAT(must(decode_flow_clip(file)).samples, ElementsAre(0.5, -1));
    EXPECT_EQ(must(prepare_flow_clip(dir / "v", "gone")), std::nullopt);
    // This path leads back to the file that was just prepared, so the empty result comes from the
    // form of the reference.
    EXPECT_EQ(must(prepare_flow_clip(dir / "v", "../v/c")), std::nullopt);
}

} // namespace
} // namespace tarnvel::daemon
