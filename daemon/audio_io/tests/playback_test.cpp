/*
 * Checks the arithmetic of playback without a sound device: sample formats, the tones of the keys,
 * and the ring that evens out packet arrival. Conversions are compared byte for byte and key tones
 * by their level at given frequencies. Several ring tests advance a simulated clock, so minutes of
 * playback need no real waiting and silence can be counted exactly.
 */
#include "daemon/audio_io/output_ring.h"
#include "daemon/audio_io/sample_format.h"
#include "daemon/audio_io/sidetone.h"
#include "media-core/testing/tone.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace std::chrono_literals;
using namespace tarnvel::testing;
using ::testing::Each;

// Sends mono 0, -1 and 1 to two channels, compares the bytes and reads them back unmixed, hence
// six samples. The last argument is what 1 comes back as: signed 16 bits end at 32767, one step
// short of 32768.
template <class Stored>
void expect_conversions(SampleFormat format, const std::vector<Stored>& stereo, float largest) {
    std::vector<std::byte> buffer;
    append_for_device(format, std::vector{0.0F, -1.0F, 1.0F}, 2, buffer);
    EXPECT_TRUE(std::ranges::equal(buffer, std::as_bytes(std::span(stereo)))) << diagnostic(format);
    std::vector<float> samples;
    append_from_device(format, buffer, samples);
    EXPECT_EQ(samples, (std::vector{0.0F, 0.0F, -1.0F, -1.0F, largest, largest})) << diagnostic(format);
}

TEST(SampleFormat, SilenceAndFullScaleConvertBothWays) {
    expect_conversions<float>(SampleFormat::F32, {0, 0, -1, -1, 1, 1}, 1);
    expect_conversions<int16_t>(SampleFormat::I16, {0, 0, -32768, -32768, 32767, 32767}, 32767 / 32768.0F);
    expect_conversions<uint16_t>(SampleFormat::U16, {32768, 32768, 0, 0, 65535, 65535}, 32767 / 32768.0F);
}

TEST(Sidetone, SoundsTheKeysPairFor120Milliseconds) {
    constexpr std::string_view keypad = "123A456B789C*0#D";
    constexpr std::array rows{697, 770, 852, 941};
    constexpr std::array columns{1209, 1336, 1477, 1633};
    Sidetone sidetone(48000);
    for (uint8_t code = 0; code < 16; ++code) {
        // Code 11 is the # key, at place 14 of the keypad: row 14 / 4 = 3 gives 941 Hz and column
        // 14 % 4 = 2 gives 1477 Hz.
        const size_t place = keypad.find("0123456789*#ABCD"[code]);
        std::vector<float> samples(6000);
        sidetone.start(code);
        // Two uneven pieces show that the tone carries on between calls. It lasts 5760 samples at
        // 48000 Hz, so the last 240 of the 6000 stay zero.
        sidetone.mix_into(std::span(samples).first(1000));
        sidetone.mix_into(std::span(samples).subspan(1000));
        EXPECT_NEAR(level_at(rows[place / 4], samples, 48000), 0.18, 0.005) << keypad[place];
        EXPECT_NEAR(level_at(columns[place % 4], samples, 48000), 0.18, 0.005) << keypad[place];
        EXPECT_LT(std::abs(samples[5]) + std::abs(samples[5755]), 0.02) << "it fades in and out";
        EXPECT_THAT(std::span(samples).subspan(5760), Each(0.0F));
    }
}

TEST(Sidetone, AKeyCutsTheOneBefore) {
    Sidetone interrupted(8000);
    std::vector<float> heard(100);
    interrupted.start(1);
    interrupted.mix_into(heard);

    Sidetone fresh(8000);
    std::vector<float> expected(1000);
    // Mixing adds to what is there, so the buffer is cleared before the second key.
    heard = expected;
    interrupted.start(9);
    interrupted.mix_into(heard);
    fresh.start(9);
    fresh.mix_into(expected);
    EXPECT_EQ(heard, expected);
}

/// At this rate a sample is a millisecond.
constexpr uint32_t rate = 1000;

TEST(OutputRing, KeepsTheNewestSecondAndThenPlaysSilence) {
    OutputRing ring(rate);
    ring.append(std::vector(600, 0.1F));
    ring.append(std::vector(1000, 0.2F));
    std::vector<float> period(1001, 1.0F);
    ring.take(period);
    EXPECT_THAT(std::span(period).first(1000), Each(0.2F));
    EXPECT_EQ(period.back(), 0);
}

/// Plays periods of 10 ms while packets of 20 ms arrive at the given times. Gives the milliseconds of silence.
ptrdiff_t play(OutputRing& ring, int duration, const std::function<double(int)>& arrival_of_packet) {
    ptrdiff_t silence = 0;
    std::vector<float> period(10);
    for (int time = 0, packet = 0; time < duration; time += 10) {
        for (; arrival_of_packet(packet) <= time; ++packet) {
            ring.append(std::vector(20, 0.5F));
        }
        ring.take(period);
        silence += std::ranges::count(period, 0.0F);
    }
    return silence;
}

TEST(OutputRing, NeitherABurstNorAFastSenderLeavesALastingDelay) {
    OutputRing after_burst(rate);
    // Packets 0 to 15 arrive together at 300 ms and bring 320 ms of sound at once.
    EXPECT_EQ(play(after_burst, 5000, [](int packet) { return std::max(packet * 20, 300); }), 300);
    EXPECT_LE(after_burst.size(), 30);

    OutputRing drifting(rate);
    // In 600 s about 30030 packets bring 600.6 s of sound, so some 600 ms must be skipped on the
    // way.
    EXPECT_EQ(play(drifting, 600'000, [](int packet) { return packet * 19.98; }), 0);
    EXPECT_LE(drifting.size(), 40);
}

TEST(OutputRing, KeepsTheBacklogThatJitterNeeds) {
    OutputRing ring(rate);
    // Packet 10 is due at 200 ms and comes at 280, holding back 11 to 14 until then. That gap of
    // 80 ms is heard, and the backlog it leaves covers the later ones.
    EXPECT_EQ(play(ring, 60'000, [](int packet) { return (packet * 20) + (packet % 25 == 10 ? 80 : 0); }), 80);
    // Stalls of 200 ms every 1.5 s, as on Wi-Fi: only the first is heard.
    OutputRing stalled(rate);
    // Packets 75 to 84 come together at 85 * 20 = 1700 ms, though the first of them was due at
    // 1500.
    EXPECT_EQ(
        play(stalled, 60'000, [](int packet) { return (packet + 10 - (packet % 75 < 10 ? packet % 75 : 10)) * 20; }),
        200);
}

TEST(OutputRing, SkipsWithoutAClick) {
    OutputRing ring(48000);
    const auto sound = tone(73, 48000, 3s).samples;
    ring.append(std::span(sound).first(9600));
    std::vector<float> played(96000);
    for (size_t start = 0; start < played.size(); start += 480) {
        ring.append(std::span(sound).subspan(9600 + start, 480));
        ring.take(std::span(played).subspan(start, 480));
    }
    EXPECT_EQ(ring.size(), 480);
    // At 48000 Hz a 73 Hz tone moves by less than 0.01 of its amplitude per sample, so a step over
    // 0.02 betrays a break.
    EXPECT_EQ(std::ranges::adjacent_find(played, [](float a, float b) { return std::abs(a - b) > 0.02; }),
              played.end());
}

} // namespace
} // namespace tarnvel::daemon
