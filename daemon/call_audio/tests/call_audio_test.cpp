#include "base/async/runtime.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "daemon/audio_io/testing/sound_card.h"
#include "daemon/call_audio/call_audio.h"
#include "daemon/call_audio/far_end_pace.h"
#include "daemon/call_audio/far_end_source.h"
#include "media-core/audio_error.h"
#include "media-core/testing/tone.h"
#include "sip/rtp/packet.h"

#include <gmock/gmock.h>

namespace tarnvel::daemon {
namespace {

using namespace tarnvel::testing;
using sip::NegotiatedCodec;
using ::testing::Each;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using Samples = std::vector<int16_t>;

constexpr std::array all_codecs{NegotiatedCodec::pcmu(), NegotiatedCodec::pcma(), NegotiatedCodec::opus(96)};
constexpr Duration patience = 30s;

/// The other party of a call, on a socket of its own.
class FarEnd {
public:
    FarEnd(const Executor& executor, NegotiatedCodec codec)
        : call_socket(must(sip::RtpSocket::bind(make_strand(executor)))),
          media{.codec = codec},
          header{.payload_type = codec.payload_type, .sequence = 65534, .ssrc = 1},
          rate(codec_rate(codec)),
          socket_(must(sip::RtpSocket::bind(executor))),
          codec_(must(CallCodec::create(media))) {
        call_socket->set_destination({on_loopback(*socket_)});
    }

    void send_datagram(const Bytes& datagram) const { send_datagram_from(*socket_, datagram); }
    /// As someone else who has learnt the call's port.
    void send_datagram_from(const sip::RtpSocket& other, const Bytes& datagram) const {
        must(other.send(datagram, on_loopback(*call_socket)));
    }

    /// 20 ms of a tone whose pitch is a multiple of 50 Hz.
    Bytes packet(const sip::RtpHeader& with, int hertz) {
        Bytes datagram;
        sip::write_rtp(with, must(codec_.encoder.encode(as_pcm16(tone(hertz, rate, 20ms).samples))), datagram);
        return datagram;
    }
    /// The next packet of the stream.
    Bytes packet(int hertz = 500) {
        Bytes datagram = packet(header, hertz);
        ++header.sequence;
        header.timestamp += media.codec->clock_rate() / 50;
        return datagram;
    }
    void send(int hertz = 500) { send_datagram(packet(hertz)); }

    /// Its description gives its telephone events this number.
    void describe_keys(std::optional<uint8_t> payload_type) const {
        sip::RtpDestination described = call_socket->destination();
        described.key_payload_type = payload_type;
        call_socket->set_destination(described);
    }

    /// Decodes packets, and checks that they form one unbroken stream.
    Task<std::vector<float>> hear(int packets) {
        Samples samples;
        for (Bytes buffer(2048); packets > 0; --packets) {
            const size_t size = must(must(co_await socket_->receive(buffer, {}))).size;
            const auto [next, payload] = must(sip::parse_rtp(std::span(buffer).first(size)));
            EXPECT_EQ(next.payload_type, media.codec->payload_type);
            if (const auto last = std::exchange(last_heard_, next)) {
                EXPECT_EQ(static_cast<uint16_t>(next.sequence - last->sequence), 1);
                EXPECT_EQ(next.timestamp - last->timestamp, media.codec->clock_rate() / 50);
            }
            must(codec_.decoder.decode(payload, samples));
        }
        co_return as_float(samples);
    }

    std::shared_ptr<sip::RtpSocket> call_socket;
    sip::RemoteSdp media;
    sip::RtpHeader header;
    uint32_t rate;

private:
    static asio::ip::udp::endpoint on_loopback(const sip::RtpSocket& socket) {
        return {asio::ip::address_v4::loopback(), socket.local_address().port()};
    }

    std::shared_ptr<sip::RtpSocket> socket_;
    CallCodec codec_;
    std::optional<sip::RtpHeader> last_heard_;
};

struct QueuedAudio : LocalAudio {
    Task<std::optional<media::AudioFrame>> next_frame(StopToken stop) override { return spoken.pop(stop); }
    void play(media::AudioFrame frame) override { played.try_push(std::move(frame)); }
    Task<> close() override {
        played.close();
        co_return;
    }

    Queue<media::AudioFrame> spoken;
    Queue<media::AudioFrame> played;
};

/// A recorded and tapped call whose own end is the test.
struct Call {
    Call(const Executor& executor, NegotiatedCodec codec, CallAudioOptions options = {})
        : far(executor, codec),
          audio(far.call_socket, must(CallCodec::create(far.media)), local, observed(std::move(options))) {}

    CallAudioOptions observed(CallAudioOptions options) {
        options.recorder = recorder;
        options.tap = [this](TranscriptChannel side, std::span<const int16_t> samples) {
            tapped[side] += samples.size();
        };
        return options;
    }

    void say(media::AudioFrame frame) const { local->spoken.try_push(std::move(frame)); }
    /// Waits as long as this many packets last, so that the far end keeps to real time and all it sends is played.
    static Task<> keep_pace(int packets) { co_await sleep_for(packets * 20ms, {}); }
    Task<std::vector<float>> played() const { co_return must(co_await local->played.pop()).samples; }
    /// Of the next chunk that is played.
    Task<bool> plays(int hertz) const { co_return level_at(hertz, co_await played(), far.rate) > 0.45; }

    FarEnd far;
    std::shared_ptr<QueuedAudio> local = std::make_shared<QueuedAudio>();
    std::shared_ptr<CallRecorder> recorder = std::make_shared<CallRecorder>(Uuid::random(), far.rate);
    std::map<TranscriptChannel, size_t> tapped;
    CallAudio audio;
};

ASYNC_TEST(Sending, FramesOfAnyLengthAndRateLoseNothing) {
    for (const NegotiatedCodec codec : all_codecs) {
        Call call(co_await asio::this_coro::executor, codec);
        for (const uint32_t rate : {8000, 44100, 16000, 48000}) {
            const auto sound = tone(700, rate, 300ms).samples;
            const auto piece = static_cast<ptrdiff_t>(sound.size() / 10);
            for (auto start = sound.begin(); start != sound.end(); start += piece) {
                call.say({{start, start + piece}, rate});
            }
            EXPECT_NEAR(level_at(700, co_await call.far.hear(15), call.far.rate), 0.5, 0.06) << rate;
        }
        co_await call.audio.stop();
        EXPECT_EQ(call.tapped[TranscriptChannel::Local], call.far.rate * 12 / 10);
    }
}

ASYNC_TEST(Sending, MuteSilencesOurSideAndHoldBoth) {
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    for (const auto& [muted, held] : {std::pair{true, false}, {false, true}, {false, false}}) {
        call.audio.set_muted(muted);
        call.audio.set_held(held);
        call.say(tone(1000, 8000, 20ms));
        EXPECT_NEAR(level_at(1000, co_await call.far.hear(1), 8000), muted || held ? 0 : 0.5, 0.01);
        call.far.send(500);
        EXPECT_EQ(co_await call.plays(500), !held);
    }
    co_await call.audio.stop();

    const RecordedSides recorded = call.recorder->take();
    const auto sounding = [](const RecordedSides::Samples& side) {
        return std::array{side.at(1) != 0, side.at(161) != 0, side.at(321) != 0};
    };
    EXPECT_EQ(sounding(recorded.local), (std::array{false, false, true}));
    EXPECT_EQ(sounding(recorded.remote), (std::array{true, false, true}));
    EXPECT_EQ(call.tapped[TranscriptChannel::Local], 160);
    EXPECT_EQ(call.tapped[TranscriptChannel::Remote], 320);
}

ASYNC_TEST(Sending, TheNoticeIsTwoBeepsThatMutingDoesNotHide) {
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu(), {.disclosure_notice = true});
    call.audio.set_muted(true);
    call.say(tone(300, 8000, 900ms));
    for (const double level : {0.3, 0.0, 0.3, 0.0, 0.0}) {
        EXPECT_NEAR(level_at(1400, co_await call.far.hear(9), 8000), level, 0.01);
    }
    co_await call.audio.stop();
    EXPECT_GT(std::ranges::max(call.recorder->take().local), 9000);
}

ASYNC_TEST(Receiving, OpusMakesUpForLossAndG711DoesNot) {
    for (const NegotiatedCodec codec : {NegotiatedCodec::opus(111), NegotiatedCodec::pcma()}) {
        const bool recovers = codec.kind == NegotiatedCodec::Kind::Opus;
        const LogCapture log;
        Call call(co_await asio::this_coro::executor, codec);
        for (const int lost : {0, 0, 0, 0, 0, 1, 0, 3, 10}) {
            for (int count = 0; count < lost; ++count) {
                call.far.packet();
            }
            co_await Call::keep_pace(1 + lost);
            call.far.send();
            const auto played = co_await call.played();
            EXPECT_EQ(played.size(), recovers ? 320 * (1 + std::min(lost, 5)) : 160) << lost;
            EXPECT_GT(level_at(500, std::span(played).first(160), call.far.rate), lost > 0 ? 0.1 : 0) << lost;
        }
        co_await call.audio.stop();
        EXPECT_THAT(log.text(),
                    HasSubstr(fmt::format("after 9 packets (0 dropped for PT mismatch, {} frames", recovers ? 9 : 0)));
    }
}

ASYNC_TEST(Receiving, KeysAndKeepAlivesInTheStreamAreNotLostAudio) {
    struct Gap {
        int others;
        bool in_stream;
        int lost;
    };
    for (const auto& keys : {std::optional<KeyDetection>(), std::optional(KeyDetection{Queue<sip::DtmfDigit>()})}) {
        Call call(co_await asio::this_coro::executor, NegotiatedCodec::opus(96), {.keys = keys});
        call.far.describe_keys(101);
        for (const auto [others, in_stream, lost] :
             {Gap{0, true, 0}, {1, true, 0}, {13, true, 0}, {0, true, 1}, {3, true, 2}, {3, false, 1}}) {
            for (int count = 0; count < others; ++count) {
                sip::RtpHeader header = call.far.header;
                header.payload_type = 101;
                header.ssrc += in_stream ? 0 : 1;
                call.far.header.sequence += in_stream ? 1 : 0;
                Bytes datagram;
                sip::write_rtp(header, count == 2 ? Bytes() : Bytes{5, 10, 0, 160}, datagram);
                call.far.send_datagram(datagram);
            }
            call.far.header.sequence += lost;
            co_await Call::keep_pace(1 + lost);
            call.far.send();
            EXPECT_EQ((co_await call.played()).size(), 320 * (1 + lost)) << others << " and " << lost;
        }
        co_await call.audio.stop();
        EXPECT_EQ(call.tapped[TranscriptChannel::Remote], 320 * 10);
    }
}

ASYNC_TEST(Receiving, LatePacketsAreDroppedAndARestartedStreamIsHeard) {
    struct Packet {
        uint32_t ssrc;
        uint16_t sequence;
        bool heard;
    };
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    int hertz = 0;
    // clang-format off
    for (const auto [ssrc, sequence, heard] : {
             Packet{1, 65535, true}, {1, 0, true}, {1, 0, false}, {1, 2999, true}, // wrap, duplicate, a gap
             {1, 20000, false}, {1, 3000, true}, {1, 20001, false},                // a jump alone changes nothing
             {1, 20000, false}, {1, 20001, true},                                  // a jump that the next confirms
             {1, 19990, false}, {1, 19991, false},                                 // merely late
             {1, 100, false}, {1, 20002, true}, {1, 101, false},                   // strays that are not consecutive
             {1, 102, true}, {1, 103, true},                                       // a restart behind
             {2, 50, true}}) {                                                     // a new source
        // clang-format on
        call.far.header.ssrc = ssrc;
        call.far.header.sequence = sequence;
        co_await Call::keep_pace(1);
        call.far.send(hertz += 200);
        if (heard) {
            EXPECT_TRUE(co_await call.plays(hertz)) << sequence;
        }
    }
    co_await call.audio.stop();
}

ASYNC_TEST(Receiving, ABurstIsPlayedAJittersWorthAheadOfTimeAndObservedWhole) {
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    // Two seconds at once, as a stalled network or a fast clock sends them, and then the far end's next words.
    const Instant burst = now();
    for (int packet = 0; packet < 100; ++packet) {
        call.far.send(500);
    }
    co_await Call::keep_pace(5);
    call.far.send(1000);
    int before_the_words = 0;
    while (!co_await call.plays(1000)) {
        ++before_the_words;
    }
    // What played before them is what real time has allowed since the burst, and a jitter's worth more: six packets
    // when nothing is slow, and never the whole burst.
    const auto allowed = static_cast<int>((now() - burst) / 20ms) + 5;
    EXPECT_LE(before_the_words, allowed);
    EXPECT_LT(allowed, 50);
    co_await call.audio.stop();
    EXPECT_EQ(call.tapped[TranscriptChannel::Remote], 160 * 101);
}

// A stream is placed by its timestamps, which the far end's next description or a jump back may restart: it is then
// placed where it comes, heard at once, and recorded after the pause.
ASYNC_TEST(Receiving, AStreamStartsAgainAtEachDescriptionAndWhereItsTimestampsGoBack) {
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    const auto describe_again = [&] { call.far.call_socket->set_destination(call.far.call_socket->destination()); };
    const auto jump_back = [&] { call.far.header.timestamp -= 80'000; };
    int hertz = 0;
    for (const auto& restart : std::vector<std::function<void()>>{{}, describe_again, jump_back}) {
        if (restart) {
            // Its timestamps go on as if it had not paused.
            co_await sleep_for(300ms, {});
            restart();
        }
        for (int packet = 0; packet < 2; ++packet) {
            call.far.send(hertz += 200);
            EXPECT_TRUE(co_await call.plays(hertz)) << hertz;
        }
    }
    co_await call.audio.stop();
    const auto remote = call.recorder->take().remote;
    int pauses = 0;
    for (auto quiet = remote.begin(); quiet != remote.end();) {
        const auto sound = std::find_if(quiet, remote.end(), [](int16_t sample) { return sample != 0; });
        pauses += sound - quiet >= 160 * 10 ? 1 : 0;
        quiet = std::find(sound, remote.end(), 0);
    }
    EXPECT_EQ(pauses, 2);
}

TEST(FarEndPace, PlaysWhatJitterHeldBackAndNoMoreAheadOfTime) {
    // Packets of 20 ms, in their stream at `position` packets, and arriving at `arrival`.
    struct Case {
        std::string_view name;
        std::function<Duration(int)> arrival;
        int packets;
        int played;
        std::function<int(int)> position = [](int packet) { return packet; };
        int starts_at = -1;
        int size = 160;
        /// Lasts ten times as long, and moves the places of those after it on by as much.
        int long_one = -1;
    };
    // Packets 50 to 64 held back for 300 ms, as a spike of the network's does: those that come after them are on time.
    const auto spiked = [](Duration first_after) {
        return [=](int packet) {
            return packet < 50 || packet >= 65 ? packet * 20ms : packet == 50 ? first_after : 1300ms;
        };
    };
    // Each held back by up to 280 ms, in its order, as on a link whose jitter stays.
    const auto jittery = [](int packet) {
        Duration latest{};
        for (int each = 0; each <= packet; ++each) {
            latest = std::max<Duration>(latest, (each * 20ms) + (each * 37 % 15 * 20ms));
        }
        return latest;
    };
    for (const auto& [name, arrival, packets, played, position, starts_at, size, long_one] : {
             Case{"on time", [](int packet) { return packet * 20ms; }, 250, 250},
             // Every 25th and the four after it held back by 80 ms, and then sent at once.
             {"with jitter", [](int packet) { return std::max(packet * 20ms, (packet / 25 * 25 * 20ms) + 80ms); }, 250,
              250},
             // A jitter's worth ahead of time, and then what keeps to real time over the burst's 500 ms.
             {"ten times as fast", [](int packet) { return packet * 2ms; }, 250, 30},
             {"at once after a pause", [](int packet) { return packet == 0 ? 0ms : 2s; }, 21, 7,
              [](int packet) { return packet == 0 ? 0 : packet + 99; }},
             // None of those held back is played, and all the words after them are.
             {"after a spike", spiked(1300ms), 100, 85},
             {"after a spike whose first packet comes alone", spiked(1240ms), 100, 85},
             // A spike is no jitter for the next one.
             {"after two spikes",
              [](int packet) {
                  const int first = packet < 100 ? 50 : 110;
                  return packet >= first && packet < first + 15 ? (first + 15) * 20ms : packet * 20ms;
              },
              200, 170},
             // A stall of 2 s, in a burst, and nothing after it, is a pause over which the timestamps stood still:
             // what follows it starts a talkspurt, and the burst after its first chunk is what the stall held back.
             {"in a burst after a stall", [](int packet) { return packet == 0 ? 0ms : 2s; }, 21, 2},
             // A far end whose timestamps stand still over a silence goes on at its pace after it.
             {"at its pace after a pause over which the timestamps stood still",
              [](int packet) { return packet < 50 ? packet * 20ms : 2s + (packet * 20ms); }, 100, 100},
             // Late for good, as a network that has become slower: played once the packets keep their pace again.
             {"late for good", [](int packet) { return packet < 50 ? packet * 20ms : (packet * 20ms) + 300ms; }, 100,
              99},
             // Or after 200 ms, if they never do.
             {"late and in bursts",
              [](int packet) { return packet < 50 ? 20ms * packet : 20ms * (packet / 2 * 2) + 300ms; }, 100, 90},
             // What the jitter has shown is waited for from then on: only some of its first packets are lost.
             {"with a jitter that stays", jittery, 350, 344},
             // Sent as each has been said, and late by none of it.
             {"of 200 ms", [](int packet) { return (packet + 1) * 200ms; }, 20, 20, [](int packet) { return packet; },
              -1, 1600},
             // Among packets of 20 ms, each sent as it has been said: played whole, and what the speaker then holds
             // beyond a jitter's worth ahead of time is not.
             {"one of 200 ms among them", [](int packet) { return (packet + (packet >= 50 ? 10 : 1)) * 20ms; }, 100, 96,
              [](int packet) { return packet; }, -1, 160, 50},
             // A stream that starts over is late for nothing.
             {"started over", [](int packet) { return packet * 20ms; }, 100, 100,
              [](int packet) { return packet < 50 ? packet + 1000 : packet; }, 50},
         }) {
        FarEndPace pace(8000);
        int admitted = 0;
        for (int packet = 0; packet < packets; ++packet) {
            const int moved_on = long_one >= 0 && packet > long_one ? 9 : 0;
            const StreamPlace place{.position = size * (position(packet) + moved_on), .starts = packet == starts_at};
            const int samples = packet == long_one ? 10 * size : size;
            const size_t admitted_now = pace.admits(samples, place, Instant{} + arrival(packet));
            EXPECT_TRUE(admitted_now || packet != long_one) << name;
            admitted += admitted_now ? 1 : 0;
        }
        EXPECT_EQ(admitted, played) << name;
    }
}

TEST(FarEndPace, LeavesOutOfALongPacketOnlyWhatIsTooLateOrTooFarAhead) {
    // After a second of 20 ms packets, whose sender stalled for `stalled` at half of it, four of 2036 samples in a
    // stream of their own, each as it begins, and the second `second_late` later than that.
    struct Case {
        std::string_view name;
        Duration stalled;
        Duration second_late;
        std::array<size_t, 4> played;
    };
    for (const auto& [name, stalled, second_late, played] : {
             Case{"on time", 0ms, 0ms, {2036, 2036, 2036, 2036}},
             // Played whole, and waited for from then on.
             {"late by the jitter", 0ms, 100ms, {2036, 2036, 2036, 2036}},
             // Its end is on time, in steps of 20 ms.
             {"late by more", 0ms, 150ms, {2036, 2036 - 1280, 2036, 2036}},
             {"late by all but 10 ms of it", 0ms, 245ms, {2036, 0, 2036, 2036}},
             // The speaker holds what the stall made late, and the second would put it beyond the jitter by 5 ms.
             {"sooner after a stall", 95ms, -10ms, {2036, 2036 - 160, 2036, 2036}},
         }) {
        FarEndPace pace(8000);
        for (int packet = 0; packet < 50; ++packet) {
            const Duration sent = packet * 20ms;
            const Duration at = sent >= 500ms && sent < 500ms + stalled ? 500ms + stalled : sent;
            pace.admits(160, {.position = packet * 160, .starts = packet == 0}, Instant{} + at);
        }
        std::array<size_t, 4> admitted{};
        for (int packet = 0; packet < 4; ++packet) {
            const auto at = 1s + (packet * 254500us) + (packet == 1 ? second_late : 0ms);
            admitted.at(packet) = pace.admits(2036, {.position = packet * 2036, .starts = packet == 0}, Instant{} + at);
        }
        EXPECT_EQ(admitted, played) << name;
    }
}

TEST(FarEndSource, IsTheStreamThatItSendsLearntOnlyAtTheStartAndAtAMove) {
    using enum SourceVerdict;
    const auto at = [](uint8_t host, uint16_t port = 4000) {
        return sip::SocketAddress(asio::ip::address_v4(asio::ip::address_v4::bytes_type{127, 0, 0, host}), port);
    };
    const sip::RtpDestination described{at(1)};
    const sip::RtpDestination inactive{.address = at(1), .sends_audio = false};
    const sip::RtpDestination moved{at(5)};
    const sip::RtpDestination elsewhere{at(8)};
    const sip::RtpDestination behind_another_nat{at(10)};
    // Its timestamps run at 8000 Hz from `offset`; one that sends another's `stream` sends its SSRC and next
    // sequence number.
    struct Sender {
        sip::SocketAddress address;
        sip::RtpHeader header;
        int64_t offset = 0;
        Sender* stream = nullptr;
    };
    Sender far_end{at(1), {.ssrc = 1}};
    Sender stranger{at(3), {.sequence = 65500, .ssrc = 3}};
    // One who sees the far end's packets go by, and whose timestamps started three seconds later.
    Sender copier{at(12), {}, -24000, &far_end};
    Sender forger{at(12), {}, 0, &far_end};
    Sender leaper{at(13), {.sequence = 30000, .ssrc = 1}};
    Sender rebound{at(1, 4002), {}, 0, &far_end};
    Sender rebound_again{at(1, 4004), {}, 0, &far_end};
    Sender restarted{rebound_again.address, {.ssrc = 2}};
    Sender behind_nat{at(4), {.ssrc = 4}};
    Sender behind_nat_rebound{at(4, 4002), {}, 0, &behind_nat};
    Sender prober{at(6), {.ssrc = 6}};
    Sender moved_far_end{at(5), {.ssrc = 5}};
    Sender restarted_stranger{stranger.address, {.ssrc = 7}};
    Sender mapped_anew{at(9), {.ssrc = 9}};
    Sender far_end_elsewhere{at(8), {.ssrc = 8}};
    Sender another_nat{at(11), {.ssrc = 11}};
    // Each sends a packet of its stream at every step, from the first millisecond to the last. A step that
    // describes is a new description, whatever it names.
    struct Steps {
        int first;
        int last;
        std::vector<std::pair<Sender*, SourceVerdict>> packets;
        std::optional<sip::RtpDestination> describing;
        int step = 20;
    };
    FarEndSource source(8000);
    sip::RtpDestination description;
    uint64_t source_descriptions = 0;
    const Instant start;
    for (const auto& [first, last, packets, describing, step] : {
             // The far end is silent at first, and a stranger who sent all along has to give its call back.
             Steps{0, 980, {{&stranger, Waiting}}, described},
             {1000, 1000, {{&stranger, Latched}}},
             {1020, 1480, {{&stranger, FarEnd}}},
             {1500, 1500, {{&far_end, Returned}}},
             {1520, 2500, {{&stranger, Stranger}, {&far_end, FarEnd}}},
             // However long the far end pauses, nobody else is taken: not across a refresh, a hold without an
             // address, one that says that it sends nothing, nor the resume.
             {2520, 5500, {{&stranger, Stranger}}},
             {5520, 6500, {{&stranger, Stranger}}, described},
             {6520, 7500, {{&stranger, Stranger}}, sip::RtpDestination{}},
             {7520, 7540, {{&stranger, Unwanted}, {&far_end, Unwanted}}, inactive},
             {7560, 8500, {{&stranger, Stranger}}, described},
             {8520, 8520, {{&far_end, FarEnd}}},
             // A copy of its stream is nobody while the far end sends, and while it pauses the copy's timestamps
             // and sequence numbers give it away.
             {8540, 9000, {{&far_end, FarEnd}, {&forger, Stranger}, {&copier, Stranger}}},
             {9020, 12000, {{&copier, Stranger}, {&leaper, Stranger}}},
             // Its NAT maps it anew in mid-word, and then in a pause: its stream is followed once the port that it
             // came from has gone quiet, and a new stream from there is heard at once.
             {12020, 12500, {{&far_end, FarEnd}}},
             {12520, 12740, {{&rebound, Stranger}}},
             {12760, 12760, {{&rebound, Followed}}},
             {12780, 13500, {{&rebound, FarEnd}, {&stranger, Stranger}}},
             {16000, 16000, {{&rebound_again, Followed}}},
             {16020, 16500, {{&restarted, FarEnd}, {&rebound, Stranger}}},
             // Behind a NAT, the far end is heard a second after the move although someone probes the port.
             {16540, 17000, {{&behind_nat, Waiting}}, moved},
             {17010, 17010, {{&prober, Waiting}}},
             {17020, 17500, {{&behind_nat, Waiting}}},
             {17510, 17510, {{&prober, Waiting}}},
             {17520, 17520, {{&behind_nat, Waiting}}},
             {17540, 17540, {{&behind_nat, Latched}}},
             // Once learnt, it holds against another stream, in its pauses and across a refresh too, and its
             // stream is followed when its NAT maps it anew.
             {17560, 19500, {{&stranger, Stranger}}},
             {19520, 20500, {{&stranger, Stranger}, {&behind_nat, FarEnd}}},
             {20520, 22000, {{&stranger, Stranger}}, moved},
             {22020, 22020, {{&behind_nat_rebound, Followed}}},
             {22040, 22500, {{&stranger, Stranger}, {&behind_nat_rebound, FarEnd}}},
             // Only the described address takes it back, and then holds it.
             {22520, 22520, {{&moved_far_end, Returned}}},
             {22540, 23000, {{&behind_nat_rebound, Stranger}, {&moved_far_end, FarEnd}}},
             // While nobody is learnt, probes never add up to a stream, and a stream that breaks starts over.
             {23020, 26520, {{&prober, Waiting}}, elsewhere, 500},
             {26540, 26980, {{&stranger, Waiting}}},
             {27000, 28000, {{&restarted_stranger, Waiting}}},
             {28020, 28020, {{&restarted_stranger, Latched}}},
             {28040, 28500, {{&restarted_stranger, FarEnd}, {&prober, Stranger}}, elsewhere},
             // A far end that changes both its port and its stream while it names the same address looks just like
             // a stranger: nobody we know until it names another.
             {28520, 29500, {{&mapped_anew, Stranger}}},
             {29520, 30500, {{&mapped_anew, Stranger}}, elsewhere},
             // After a move the earlier addresses, described and learnt, go on sending, and are never taken.
             {30520,
              31500,
              {{&far_end_elsewhere, Stranger}, {&restarted_stranger, Stranger}, {&another_nat, Waiting}},
              behind_another_nat},
             {31520, 31520, {{&another_nat, Latched}}},
             {31540, 32000, {{&far_end_elsewhere, Stranger}, {&restarted_stranger, Stranger}, {&another_nat, FarEnd}}},
             // Until a description names one of them again.
             {32020, 32500, {{&far_end_elsewhere, FarEnd}, {&another_nat, Stranger}}, elsewhere},
         }) {
        if (describing) {
            description = *describing;
            description.description = ++source_descriptions;
        }
        for (int milliseconds = first; milliseconds <= last; milliseconds += step) {
            for (const auto& [sender, verdict] : packets) {
                Sender& stream = sender->stream ? *sender->stream : *sender;
                sip::RtpHeader header = stream.header;
                header.timestamp = static_cast<uint32_t>(sender->offset + (8 * milliseconds));
                EXPECT_EQ(source.judge(sender->address, {header, {}}, description,
                                       start + std::chrono::milliseconds(milliseconds)),
                          verdict)
                    << milliseconds << " from " << sip::to_string(sender->address);
                ++stream.header.sequence;
            }
        }
    }
}

ASYNC_TEST(Receiving, AStrangersSoundAndKeysReachNothing) {
    const Executor executor = co_await asio::this_coro::executor;
    const LogCapture log;
    const Queue<sip::DtmfDigit> digits;
    Call call(executor, NegotiatedCodec::pcmu(), {.keys = KeyDetection{digits}});
    call.far.describe_keys(101);
    const auto stranger = must(sip::RtpSocket::bind(executor));
    sip::RtpHeader stranger_header{.ssrc = 7};
    for (int round = 0; round < 3; ++round) {
        Bytes key;
        sip::write_rtp({.payload_type = 101, .ssrc = 7}, Bytes{11, 10, 0, 160}, key);
        call.far.send_datagram_from(*stranger, key);
        call.far.send_datagram_from(*stranger, call.far.packet(stranger_header, 1000));
        ++stranger_header.sequence;
        call.far.send(500);
        EXPECT_TRUE(co_await call.plays(500)) << round;
    }
    co_await call.audio.stop();
    EXPECT_TRUE(digits.drained());
    EXPECT_EQ(call.recorder->take().remote.size(), 480);
    EXPECT_EQ(call.tapped[TranscriptChannel::Remote], 480);
    EXPECT_EQ(log.count("dropping RTP that does not come from the far end"), 1);
    EXPECT_THAT(log.text(), HasSubstr("foreign=6"));
}

// Each description that names another address has the far end learnt again; saying so each time would let it fill
// the log.
ASYNC_TEST(Receiving, AFarEndLearntAgainAndAgainIsLoggedOnceAMinute) {
    const Executor executor = co_await asio::this_coro::executor;
    const LogCapture log;
    Call call(executor, NegotiatedCodec::pcmu());
    // A far end's earlier addresses are never learnt again, so each is a port of its own.
    std::vector<std::shared_ptr<sip::RtpSocket>> ports;
    for (int move = 0; move < 2; ++move) {
        const auto described = ports.emplace_back(must(sip::RtpSocket::bind(executor)));
        const auto behind_nat = ports.emplace_back(must(sip::RtpSocket::bind(executor)));
        call.far.call_socket->set_destination(
            {sip::SocketAddress(asio::ip::address_v4::loopback(), described->local_address().port())});
        // Until it is learnt for this description, and heard.
        for (const size_t heard = call.tapped[TranscriptChannel::Remote];
             call.tapped[TranscriptChannel::Remote] == heard;) {
            call.far.send_datagram_from(*behind_nat, call.far.packet());
            co_await sleep_for(20ms, {});
        }
    }
    co_await call.audio.stop();
    EXPECT_EQ(log.count("far end sends RTP from another address than it described — taking it from there"), 1);
}

ASYNC_TEST(Receiving, BadPacketsAreDroppedAndCounted) {
    const LogCapture log;
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::opus(96));
    const auto altered = [&](size_t size, std::initializer_list<std::pair<size_t, uint8_t>> changes) {
        Bytes datagram = call.far.packet();
        datagram.resize(size);
        for (const auto& [index, value] : changes) {
            datagram[index] = value;
        }
        return datagram;
    };
    // Longer than any packet, and read whole or not at all: the packet after it is the next in its stream.
    Bytes oversized = call.far.packet(call.far.header, 500);
    oversized.resize(3012);
    for (const Bytes& datagram : {Bytes{}, altered(11, {}), altered(40, {{0, 0x40}}), altered(40, {{0, 0x8F}}),
                                  altered(40, {{0, 0x90}, {14, 0xFF}}), altered(40, {{0, 0xA0}, {39, 200}}),
                                  altered(12, {}), altered(40, {{1, 101}}), altered(13, {{12, 0x03}}), oversized}) {
        call.far.send_datagram(datagram);
    }
    call.far.send();
    EXPECT_EQ((co_await call.played()).size(), 320);
    co_await call.audio.stop();
    EXPECT_THAT(log.text(), HasSubstr("recv loop exited after 1 packets (1 dropped for PT mismatch, 0 frames "
                                      "recovered/concealed) malformed=7 undecodable=1"));
    EXPECT_THAT(log.text(), HasSubstr(R"(undecodable RTP payload — dropping packet err=Audio("opus decode: )"
                                      R"(opus_decode: corrupted stream"))"));
    // What the socket under the loops fails with.
    EXPECT_EQ(diagnostic(media::AudioError{Error(std::error_code(ENOBUFS, std::system_category()))}),
              R"(Io(Os { code: 105, kind: Uncategorized, message: "No buffer space available" }))");
    EXPECT_EQ(diagnostic(media::AudioError{Error(boost::system::error_code(asio::error::connection_reset))}),
              R"(Io(Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }))");
}

ASYNC_TEST(Receiving, ACodecThatTheAnswerRenumberedIsHeardUnderEitherNumber) {
    FarEnd far(co_await asio::this_coro::executor, NegotiatedCodec::opus(96));
    const auto answer =
        must(sip::parse_sdp_answer("c=IN IP4 127.0.0.1\nm=audio 4000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n"));
    const auto local = std::make_shared<QueuedAudio>();
    CallAudio audio(far.call_socket, must(CallCodec::create(answer)), local, {});
    for (const uint8_t payload_type : Bytes{111, 96}) {
        far.header.payload_type = payload_type;
        far.send();
        co_await wait_any(local->played, patience);
        EXPECT_TRUE(local->played.try_pop()) << int{payload_type};
    }
    co_await audio.stop();
}

// As a later offer leaves it: the call's codec under another number, which both directions take from then on.
ASYNC_TEST(Receiving, ACodecThatALaterOfferRenumberedGoesBothWaysUnderItsNewNumber) {
    const Queue<sip::DtmfDigit> digits;
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::opus(96), {.keys = KeyDetection{digits}});
    sip::RtpDestination renumbered = call.far.call_socket->destination();
    renumbered.audio_payload_type = 112;
    renumbered.key_payload_type = 113;
    call.far.call_socket->set_destination(renumbered);
    call.far.header.payload_type = 112;
    call.far.send();
    EXPECT_FALSE((co_await call.played()).empty());
    // Its keys too.
    Bytes key;
    sip::write_rtp({.payload_type = 113}, Bytes{5, 0x8A, 0, 160}, key);
    call.far.send_datagram(key);
    co_await wait_any(digits, patience);
    EXPECT_EQ(digits.try_pop(), sip::DtmfDigit::from_key('5'));
    // Each packet that it hears has the new number.
    call.far.media.codec = NegotiatedCodec::opus(112);
    call.say(tone(1000, 48000, 100ms));
    EXPECT_FALSE((co_await call.far.hear(5)).empty());
    co_await call.audio.stop();
}

ASYNC_TEST(Receiving, KeysCountFromTheDescriptionThatBringsThem) {
    const Queue<sip::DtmfDigit> digits;
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu(), {.keys = KeyDetection{digits}});
    const auto press = [&](uint8_t code) {
        Bytes key;
        sip::write_rtp({.payload_type = 101, .timestamp = code, .ssrc = 1}, Bytes{code, 0x8A, 0, 160}, key);
        call.far.send_datagram(key);
        call.far.send();
    };
    press(1);
    EXPECT_FALSE((co_await call.played()).empty());
    call.far.describe_keys(101);
    press(2);
    co_await wait_any(digits, patience);
    EXPECT_EQ(digits.try_pop(), sip::DtmfDigit::from_key('2'));
    co_await call.audio.stop();
    EXPECT_TRUE(digits.drained());
}

ASYNC_TEST(Receiving, ExtensionAndPaddingAreNotAudio) {
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    call.far.send();
    Bytes dressed = call.far.packet();
    dressed[0] = 0xB0;
    dressed.insert(dressed.begin() + sip::rtp_header_size, {0xBE, 0xDE, 0, 1, 1, 2, 3, 4});
    dressed.insert(dressed.end(), {0, 0, 0, 4});
    call.far.send_datagram(dressed);
    const auto plain = co_await call.played();
    EXPECT_EQ(co_await call.played(), plain);
    co_await call.audio.stop();
}

ASYNC_TEST(Receiving, EachKeyIsReportedOnceAndNeverPlayed) {
    const Queue<sip::DtmfDigit> digits;
    const Flag first_packet;
    Call call(co_await asio::this_coro::executor, NegotiatedCodec::pcmu(),
              {.keys = KeyDetection{digits}, .first_packet = first_packet});
    call.far.describe_keys(101);
    for (const uint8_t end_and_volume : Bytes{0x0A, 0x0A, 0x8A, 0x8A}) {
        Bytes datagram;
        sip::write_rtp({.payload_type = 101}, Bytes{11, end_and_volume, 0, 160}, datagram);
        call.far.send_datagram(datagram);
    }
    co_await wait_any(first_packet);
    call.far.send(500);
    EXPECT_TRUE(co_await call.plays(500));
    co_await call.audio.stop();
    EXPECT_EQ(must(digits.try_pop()).key(), '#');
    EXPECT_TRUE(digits.drained());
}

struct LiveCall : ::testing::Test {
    /// Repeats the action every 20 ms, until the speaker has played the tone at this level.
    Task<bool> speaker_plays(int hertz, double level, std::function<void()> action) {
        constexpr size_t window = SoundCard::sample_rate / 25;
        card.listen();
        size_t checked = 0;
        const Instant deadline = now() + patience;
        for (Instant tick = now(); now() < deadline; tick += 20ms) {
            co_await wait_any(tick);
            action();
            for (const auto heard = card.heard(); checked + window <= heard.size(); checked += window) {
                const double found = level_at(hertz, std::span(heard).subspan(checked, window), SoundCard::sample_rate);
                if (std::abs(found - level) < level / 10) {
                    co_return true;
                }
            }
        }
        co_return false;
    }

    SoundCard card;
    LogCapture log;
};

ASYNC_TEST_F(LiveCall, TonesPassBothWaysInEveryCodec) {
    card.hum(700);
    int hertz = 1000;
    for (const NegotiatedCodec codec : all_codecs) {
        FarEnd far(co_await asio::this_coro::executor, codec);
        const Instant start = now();
        const auto audio = must(co_await start_call_audio(far.call_socket, far.media, {}, {}, {}));
        bool heard = false;
        int packets = 0;
        for (; packets < 50 || (!heard && now() < start + patience); packets += 5) {
            heard = std::abs(level_at(700, co_await far.hear(5), far.rate) - 0.5) < 0.05 || heard;
        }
        EXPECT_TRUE(heard) << diagnostic(codec);
        EXPECT_GE(now() - start, (packets - 5) * 20ms) << "the microphone paces the packets";
        // Whatever the socket still held has been read by now, so these arrive as they are sent.
        const Instant steady = now();
        co_await far.hear(100);
        EXPECT_NEAR(std::chrono::duration<double>(now() - steady).count(), 2.0, 0.15) << "50 packets a second";

        hertz += 200;
        EXPECT_TRUE(co_await speaker_plays(hertz, 0.5, [&] { far.send(hertz); })) << diagnostic(codec);
        co_await audio->stop();
    }
    EXPECT_EQ(log.count("input stream stopped") + log.count("output stream stopped"), 6);
}

ASYNC_TEST_F(LiveCall, TheSidetoneIsForOurEarsAndTheNoticeForRecordedCalls) {
    FarEnd far(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    const auto audio = must(co_await start_call_audio(far.call_socket, far.media, {}, {.disclosure_notice = true}, {}));
    const auto key = must(sip::DtmfDigit::from_key('#'));
    audio->start_sidetone(key);
    EXPECT_THAT(co_await far.hear(15), Each(0.0F));

    int ticks = 0;
    EXPECT_TRUE(co_await speaker_plays(1477, 0.18, [&] {
        if (ticks++ % 10 == 0) {
            audio->start_sidetone(key);
        }
    }));
    co_await audio->stop();
}

ASYNC_TEST_F(LiveCall, OutlivesItsDevices) {
    FarEnd far(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    const Flag received;
    const auto note_reception = [&](TranscriptChannel side, auto /*samples*/) {
        if (side == TranscriptChannel::Remote) {
            received.set();
        }
    };
    const auto audio = must(co_await start_call_audio(far.call_socket, far.media, {}, {.tap = note_reception}, {}));
    co_await far.hear(1);
    card.unplug();
    for (const Instant deadline = now() + patience; !log.text().contains("encode loop exited") && now() < deadline;) {
        co_await wait_any(10ms);
    }
    far.send();
    co_await wait_any(received, patience);
    EXPECT_TRUE(received.is_set());
    co_await audio->stop();
    EXPECT_EQ(log.count("capture stream reported an error"), 1);
}

ASYNC_TEST_F(LiveCall, DoesNotStartWithoutACodecOrADevice) {
    const FarEnd far(co_await asio::this_coro::executor, NegotiatedCodec::pcmu());
    EXPECT_EQ(error_of(co_await start_call_audio(far.call_socket, {.first_payload_type = 18}, {}, {}, {})),
              "no supported codec negotiated (first RTP payload type 18; we speak Opus, PCMU and PCMA)");
    card.configure(R"(pcm.!default "test_mic")");
    const auto started = co_await start_call_audio(far.call_socket, far.media, {}, {}, {});
    CO_ASSERT(!started);
    EXPECT_EQ(started.error().message(), "open output device");
    EXPECT_EQ(log.count("could not open call audio — hanging up the call"), 2);
}

} // namespace
} // namespace tarnvel::daemon
