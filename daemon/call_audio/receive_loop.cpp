/*
 * Turns the RTP that arrives on the call's socket into sound for our end and digits for whoever
 * reads the keys. Each datagram is parsed, judged by its source and sorted by payload type; audio
 * then passes the sequence tracker, the decoder, the timeline and the pace, in that order. One
 * Receiver holds the state that packets share, and a single coroutine drives it. When receiving
 * ends, it closes the digits and logs its counters.
 */
#include "daemon/call_audio/receive_loop.h"

#include "base/log.h"
#include "base/throttled_warning.h"
#include "daemon/call_audio/far_end_pace.h"
#include "daemon/call_audio/far_end_source.h"
#include "daemon/call_audio/sequence_tracker.h"
#include "media-core/audio_error.h"
#include "sip/rtp/dtmf.h"

namespace tarnvel::daemon {
namespace {

constexpr Logger logger{"tarnvel_voice::call_audio"};

constexpr size_t largest_datagram = 2048;
constexpr uint64_t packets_per_progress_line = 500;
constexpr uint64_t mismatches_per_line = 100;

/// Where the far end's packets lie in its stream, by their timestamps.
class StreamTimeline {
public:
    StreamTimeline(uint32_t clock_rate, uint32_t sample_rate) : clock_rate_(clock_rate), sample_rate_(sample_rate) {}

    /// Of the packet's first sample, less those made up before it. Its stream starts with a new source, with a new
    /// description, and where its timestamps go back: a late packet never gets this far.
    StreamPlace place(const sip::RtpHeader& header, uint64_t description, size_t made_up) {
        // The difference wraps, and its sign tells forward from back: from 4294967200 to 64 is 160
        // ticks on, not a jump back.
        const auto step = static_cast<int32_t>(header.timestamp - timestamp_);
        const bool starts = header.ssrc != ssrc_ || description != description_ || step < 0;
        if (starts) {
            ssrc_ = header.ssrc;
            description_ = description;
            ticks_ = 0;
        } else {
            ticks_ += step;
        }
        timestamp_ = header.timestamp;
        // Multiplied before it is divided, and from the whole count, so that rounding does not add
        // up. At a clock of 48,000 and a rate of 16,000, 1,920 ticks are 640 samples; with 320
        // made up before the packet, its chunk starts at 320. Right after a start, made-up samples
        // put it below zero.
        return {.position = (ticks_ * sample_rate_ / clock_rate_) - static_cast<int64_t>(made_up),
                .starts = starts,
                .marked = header.marker};
    }

private:
    int64_t clock_rate_;
    int64_t sample_rate_;
    std::optional<uint32_t> ssrc_;
    uint64_t description_ = 0;
    uint32_t timestamp_ = 0;
    /// Since the stream started, unwrapped.
    int64_t ticks_ = 0;
};

class Receiver {
public:
    Receiver(const AudioPath& path, CallDecoder decoder, PayloadTypes types, uint32_t clock_rate,
             std::shared_ptr<sip::RtpSocket> socket)
        : path_(path),
          decoder_(std::move(decoder)),
          types_(types),
          socket_(std::move(socket)),
          far_end_(clock_rate),
          timeline_(clock_rate, path.codec_rate) {}

    void handle(std::span<const uint8_t> datagram, const sip::SocketAddress& source) {
        if (datagram.size() > largest_datagram) {
            ++malformed_;
            logger.debug(fmt::format("dropping a datagram longer than {} bytes", largest_datagram));
            return;
        }
        const auto packet = sip::parse_rtp(datagram);
        if (!packet) {
            ++malformed_;
            logger.debug(fmt::format("dropping non-RTP packet ({} bytes)", datagram.size()));
            return;
        }
        // Read once for each packet, as a new description may change it during the call: the
        // source, the payload types and the timeline then all go by the same one.
        const sip::RtpDestination destination = socket_->destination();
        if (!from_far_end(source, *packet, destination)) {
            return;
        }
        if (const auto& first_packet = path_.options.first_packet; first_packet && !first_packet->is_set()) {
            first_packet->set();
        }
        const uint8_t type = packet->header.payload_type;
        const bool is_audio = types_.contains(type) || type == destination.audio_payload_type;
        // Must come before the return for empty packets: a keep-alive uses up a sequence number
        // too, and the next audio packet would otherwise count it as lost.
        if (!is_audio || packet->payload.empty()) {
            sequence_.pass_over(packet->header);
        }
        if (packet->payload.empty()) {
            return;
        }
        if (is_key(type, destination)) {
            handle_key(*packet);
        } else if (is_audio) {
            handle_audio(*packet, destination.description);
        } else if (++mismatched_ % mismatches_per_line == 0) {
            logger.debug("dropping RTP packet with mismatched payload type",
                         {{"expected", types_.negotiated}, {"got", type}, {"count", mismatched_}});
        }
    }

    void finish() const {
        if (path_.options.keys) {
            path_.options.keys->digits.close();
        }
        logger.debug(fmt::format("recv loop exited after {} packets ({} dropped for PT mismatch, {} frames "
                                 "recovered/concealed)",
                                 decoded_, mismatched_, recovered_),
                     {{"malformed", malformed_},
                      {"undecodable", undecodable_},
                      {"foreign", foreign_},
                      {"not_played_ahead_of_time", hurried_}});
    }

private:
    /// Its keys as well as its sound: a stranger who knows the port must not be heard, nor press keys in a flow.
    bool from_far_end(const sip::SocketAddress& source, const sip::RtpPacket& packet,
                      const sip::RtpDestination& destination) {
        // The source learns from the packets it judges, so each goes to it once, and before it can
        // count as the first packet, press a key or be decoded.
        switch (far_end_.judge(source, packet, destination, now())) {
        case SourceVerdict::FarEnd:
            return true;
        case SourceVerdict::Latched:
            latched_.write({{"source", sip::to_string(source)}, {"described", described()}});
            return true;
        case SourceVerdict::Returned:
            returned_.write({{"source", sip::to_string(source)}});
            return true;
        case SourceVerdict::Followed:
            followed_.write({{"source", sip::to_string(source)}});
            return true;
        case SourceVerdict::Stranger:
            stranger_warning_.write({{"source", sip::to_string(source)}, {"far_end", known_far_end()}});
            break;
        // Dropped without a line of their own, they show only in the foreign count. What arrives
        // while the far end is still being learnt is not kept for later.
        case SourceVerdict::Waiting:
        case SourceVerdict::Unwanted:
            break;
        }
        ++foreign_;
        return false;
    }

    std::string known_far_end() const {
        const auto& far_end = far_end_.far_end();
        return far_end ? sip::to_string(*far_end) : "not yet learnt";
    }

    std::string described() const {
        const auto& described = far_end_.described();
        return described ? sip::to_string(*described) : "nowhere";
    }

    bool is_key(uint8_t type, const sip::RtpDestination& destination) {
        const auto& key_type = destination.key_payload_type;
        // An empty key type equals no number, so past this line there is one to read.
        if (!path_.options.keys || type != key_type) {
            return false;
        }
        if (!key_detector_) {
            key_detector_.emplace(*key_type);
        }
        // A later description may give the keys another number; the detector takes it and is kept.
        key_detector_->renumber(*key_type);
        return true;
    }

    // Call it only after is_key has said yes: that makes the detector and shows that there is a
    // queue for the digits.
    void handle_key(const sip::RtpPacket& packet) {
        const auto event = key_detector_->detect_telephone_event(packet);
        if (event && event->kind == sip::TelephoneEvent::Kind::Begin) {
            path_.options.keys->digits.try_push(event->digit);
        }
    }

    void handle_audio(const sip::RtpPacket& packet, uint64_t description) {
        // Asked before the decoder sees anything: a late or repeated packet would otherwise be
        // decoded out of its order.
        const auto lost = sequence_.accept(packet.header);
        if (!lost) {
            return;
        }
        samples_.clear();
        recovered_ += decoder_.recover(*lost, packet.payload, samples_);
        // Both calls append, so the size between them is what was made up. With one Opus frame
        // lost, 320 samples come first and the packet's own 320 after them.
        const size_t made_up = samples_.size();
        if (const auto decoded = decoder_.decode(packet.payload, samples_); !decoded) {
            ++undecodable_;
            logger.debug("undecodable RTP payload — dropping packet",
                         {{"err", diagnostic(media::AudioError{decoded.error()})}});
            // What was made up for the gap goes with the packet, and the timeline stays where it
            // was, so the next packet's step covers both.
            return;
        }
        deliver(timeline_.place(packet.header, description, made_up));
    }

    void deliver(StreamPlace place) {
        // Read once, so that the silencing and what the observer is told agree even if the switch
        // changes meanwhile.
        const bool held = path_.switches->held;
        if (held) {
            std::ranges::fill(samples_, 0);
        }
        // Comes before the pace, which may leave part out: a burst is observed whole though little
        // of it is played.
        path_.observe(TranscriptChannel::Remote, samples_, held, place);
        if (const size_t played = pace_.admits(samples_.size(), place, now()); played > 0) {
            media::AudioFrame frame{.sample_rate = path_.codec_rate};
            // The end of the chunk is played and its beginning left out: with 756 of 2,036 samples
            // admitted, the first 1,280 go.
            media::append_as_float(std::span(samples_).last(played), frame.samples);
            path_.local->play(std::move(frame));
        } else {
            // Counts only chunks of which nothing was played.
            ++hurried_;
        }
        if (++decoded_ % packets_per_progress_line == 0) {
            logger.debug(fmt::format("decoded {} RTP packets", decoded_));
        }
    }

    // Must stay above pace_, whose initialiser reads it: members are initialised in the order of
    // their declaration.
    const AudioPath& path_;
    CallDecoder decoder_;
    PayloadTypes types_;
    std::shared_ptr<sip::RtpSocket> socket_;
    FarEndSource far_end_;
    StreamTimeline timeline_;
    FarEndPace pace_{path_.codec_rate};
    ThrottledWarning stranger_warning_{logger, "dropping RTP that does not come from the far end"};
    // The far end learns us anew with each description that names another address, as often as it likes.
    ThrottledWarning latched_{logger, "far end sends RTP from another address than it described — taking it from there",
                              ThrottledWarning::default_interval, LogLevel::Info};
    // A NAT may map the far end anew as often as it likes.
    ThrottledWarning followed_{logger, "far end's stream comes from another address — following it there",
                               ThrottledWarning::default_interval, LogLevel::Info};
    ThrottledWarning returned_{logger, "far end sends RTP from the address it described again — taking it from there",
                               ThrottledWarning::default_interval, LogLevel::Info};
    std::optional<sip::TelephoneEventDetector> key_detector_;
    SequenceTracker sequence_;
    std::vector<int16_t> samples_;
    uint64_t decoded_ = 0;
    uint64_t mismatched_ = 0;
    uint64_t recovered_ = 0;
    uint64_t malformed_ = 0;
    uint64_t undecodable_ = 0;
    uint64_t foreign_ = 0;
    uint64_t hurried_ = 0;
};

} // namespace

Task<> receive_audio_loop(const AudioPath& path, CallDecoder decoder, PayloadTypes types, uint32_t clock_rate,
                          std::shared_ptr<sip::RtpSocket> socket, StopToken stop) {
    Receiver receiver(path, std::move(decoder), types, clock_rate, socket);
    // One byte more than any packet has: a datagram that fills it was longer, and the socket has cut it.
    std::array<uint8_t, largest_datagram + 1> buffer{};
    auto received = co_await socket->receive(buffer, stop);
    // An error gives no value, and a stop gives a value that holds nothing; both end the loop. The
    // buffer is used again for each datagram, so handle must be done with its bytes when it
    // returns.
    for (; received && *received; received = co_await socket->receive(buffer, stop)) {
        receiver.handle(std::span(buffer).first((*received)->size), (*received)->source);
    }
    if (!received) {
        logger.warn("RTP recv error — exiting receive loop",
                    {{"err", diagnostic(media::AudioError{received.error()})}});
    }
    receiver.finish();
}

} // namespace tarnvel::daemon
