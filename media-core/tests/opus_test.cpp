/*
 * Runs the Opus encoder and decoder against each other on generated tones. Clips become one packet
 * for each 20 ms frame, and the decoder appends what it hears to a vector. Since the codec is
 * lossy, the tests compare the level of a frequency and not the samples.
 */
#include "base/testing/expect.h"
#include "media-core/opus.h"
#include "media-core/testing/tone.h"

#include <gtest/gtest.h>
#include <opus.h>

namespace tarnvel::media {
namespace {

using namespace std::chrono_literals;
using namespace tarnvel::testing;

using Packet = std::vector<uint8_t>;

// One encoder serves the whole clip, because a packet's in-band copy is of the frame before it.
// The clip must be whole frames of 320 samples, or the last `subspan` would reach past the end.
std::vector<Packet> encode(const AudioClip& clip) {
    auto encoder = must(OpusEncoder::create());
    const auto samples = as_pcm16(clip.samples);
    std::vector<Packet> packets;
    for (size_t start = 0; start < samples.size(); start += opus_frame_samples) {
        must(encoder.encode_frame(std::span(samples).subspan(start, opus_frame_samples), packets.emplace_back()));
    }
    return packets;
}

TEST(Opus, CarriesATone) {
    auto decoder = must(OpusDecoder::create());
    std::vector<int16_t> heard;
    for (const Packet& packet : encode(tone(440, opus_sample_rate, 1s))) {
        EXPECT_EQ(must(decoder.decode(packet, heard)), opus_frame_samples);
    }
    EXPECT_NEAR(level_at(440, as_float(heard), opus_sample_rate), 0.5, 0.05);
}

TEST(Opus, SendsMonoWidebandAtTheAgreedBitRate) {
    const auto packets = encode(tone(1000, opus_sample_rate, 2s));
    // The bounds below allow 27000 to 32000 bit/s, which over two seconds is 6750 to 8000 bytes.
    size_t bytes = 0;
    for (const Packet& packet : packets) {
        EXPECT_EQ(opus_packet_get_nb_channels(packet.data()), 1);
        EXPECT_EQ(opus_packet_get_bandwidth(packet.data()), OPUS_BANDWIDTH_WIDEBAND);
        bytes += packet.size();
    }
    // The in-band copies of the frames before come on top of the 28000 bit/s. Left to itself, the encoder would
    // spend about 19000 in all.
    EXPECT_NEAR(8.0 * static_cast<double>(bytes) / 2, 29'500, 2'500);
}

TEST(Opus, TheNextPacketRecoversWhatConcealmentCannotKnow) {
    AudioClip clip = tone(300, opus_sample_rate, 200ms);
    // The 200 ms fill packets 0 to 9, and the new pitch fills 10 and 11. Packet 10 is the lost
    // one, so only the copy in packet 11 knows of the change.
    std::ranges::copy(tone(1500, opus_sample_rate, 40ms).samples, std::back_inserter(clip.samples));
    const auto packets = encode(clip);
    const auto new_pitch_in_lost_frame = [&](bool fec) {
        // Each way gets a fresh decoder with the same history, since decoding changes its state.
        auto decoder = must(OpusDecoder::create());
        std::vector<int16_t> heard;
        for (const Packet& packet : std::span(packets).first(10)) {
            must(decoder.decode(packet, heard));
        }
        // Without this the 300 Hz frames would dilute the level measured in the recovered one.
        heard.clear();
        EXPECT_EQ(must(fec ? decoder.decode_fec(packets[11], heard) : decoder.decode_plc(heard)), opus_frame_samples);
        return level_at(1500, as_float(heard), opus_sample_rate);
    };
    EXPECT_GT(new_pitch_in_lost_frame(true), 0.1);
    EXPECT_LT(new_pitch_in_lost_frame(false), 0.02);
}

TEST(Opus, FailuresAppendNothingAndLeaveTheCoderUsable) {
    Packet packet;
    EXPECT_EQ(error_of(must(OpusEncoder::create()).encode_frame(std::vector<int16_t>(319), packet)),
              "opus encode: expected one 20 ms frame (320 samples), got 319");
    EXPECT_TRUE(packet.empty());

    auto decoder = must(OpusDecoder::create());
    std::vector<int16_t> heard;
    // The low two bits of 0x03 announce a frame count in the next byte, and there is none.
    EXPECT_EQ(error_of(decoder.decode(Packet{0x03}, heard)), "opus decode: opus_decode: corrupted stream");
    EXPECT_EQ(error_of(decoder.decode_fec(Packet{0x03}, heard)),
              "opus fec frame sizing: opus_packet_get_nb_samples: corrupted stream");
    must(decoder.decode(encode(tone(440, opus_sample_rate, 20ms)).at(0), heard));
    // Exactly one frame also shows that the two failures before it left no samples behind.
    EXPECT_EQ(heard.size(), opus_frame_samples);
}

} // namespace
} // namespace tarnvel::media
