#include "daemon/call_audio/far_end_source.h"

#include "sip/rtp/dtmf.h"

namespace tarnvel::daemon {
namespace {

/// How far the stream's time has gone with the packet. A key's packets all carry the time that the key began, and
/// the time that it has lasted since (RFC 4733 section 2.5.1.2): a key held across a move goes on with the stream.
uint32_t time_reached(const sip::RtpPacket& packet, const sip::RtpDestination& described) {
    const auto& [header, payload] = packet;
    const auto lasted =
        header.payload_type == described.key_payload_type ? sip::telephone_event_duration(payload) : std::nullopt;
    return header.timestamp + lasted.value_or(0);
}

} // namespace

SourceVerdict FarEndSource::judge(const sip::SocketAddress& source, const sip::RtpPacket& packet,
                                  const sip::RtpDestination& described, Instant now) {
    const sip::RtpHeader& header = packet.header;
    if (described.description != description_) {
        description_ = described.description;
        follow(described);
    }
    if (!described.sends_audio) {
        return SourceVerdict::Unwanted;
    }
    const uint32_t reached = time_reached(packet, described);
    if (source == described_) {
        return take(source, header, reached, now,
                    far_end_ && far_end_ != source ? SourceVerdict::Returned : SourceVerdict::FarEnd);
    }
    if (far_end_) {
        if (source == far_end_) {
            return take(source, header, reached, now, SourceVerdict::FarEnd);
        }
        return continues(header, reached, now) ? take(source, header, reached, now, SourceVerdict::Followed)
                                               : SourceVerdict::Stranger;
    }
    if (was_earlier(source)) {
        return SourceVerdict::Stranger;
    }
    if (outlasts(source, header, now)) {
        return take(source, header, reached, now, SourceVerdict::Latched);
    }
    return SourceVerdict::Waiting;
}

void FarEndSource::follow(const sip::RtpDestination& described) {
    // A description without an address puts the call on hold (RFC 3264 section 8.4), and moves nothing; nor does
    // one that names the same address, whoever sent it: the far end keeps its stream.
    if (!described.address || described.address == described_) {
        return;
    }
    for (const auto& earlier : {described_, far_end_}) {
        if (earlier && !was_earlier(*earlier)) {
            earlier_.push_back(*earlier);
        }
    }
    std::erase(earlier_, *described.address);
    if (earlier_.size() > earlier_kept) {
        earlier_.erase(earlier_.begin(), earlier_.end() - earlier_kept);
    }
    described_ = described.address;
    far_end_.reset();
    stream_.reset();
    run_.reset();
}

SourceVerdict FarEndSource::take(const sip::SocketAddress& source, const sip::RtpHeader& header, uint32_t reached,
                                 Instant now, SourceVerdict verdict) {
    far_end_ = source;
    run_.reset();
    if (!stream_ || stream_->ssrc != header.ssrc) {
        stream_ =
            Stream{.ssrc = header.ssrc, .order = SequenceOrder(header.sequence), .reached = reached, .reached_at = now};
    } else if (stream_->order.advance(header.sequence) && stream_->reached != reached) {
        // A late packet, a copy and a jump that the next packet has not confirmed leave the stream where it was.
        stream_->reached = reached;
        stream_->reached_at = now;
    }
    stream_->last = now;
    return verdict;
}

bool FarEndSource::continues(const sip::RtpHeader& header, uint32_t reached, Instant now) const {
    if (!stream_ || header.ssrc != stream_->ssrc || now - stream_->last < longest_pause) {
        return false;
    }
    const int ahead = static_cast<int16_t>(header.sequence - stream_->order.highest());
    if (ahead < 1 || ahead > most_ahead) {
        return false;
    }
    // A stranger may copy the SSRC and the sequence numbers that it has seen go by, but a stream's timestamps go
    // on with the time that passes, in its pauses too (RFC 3550 section 5.1).
    const auto said = std::chrono::duration_cast<Duration>(
        std::chrono::microseconds(int64_t{static_cast<int32_t>(reached - stream_->reached)} * 1'000'000 / clock_rate_));
    const Duration passed = now - stream_->reached_at;
    const Duration stray = said > passed ? said - passed : passed - said;
    return stray <= steadiness + (passed / 100);
}

bool FarEndSource::was_earlier(const sip::SocketAddress& source) const {
    return std::ranges::find(earlier_, source) != earlier_.end();
}

bool FarEndSource::outlasts(const sip::SocketAddress& source, const sip::RtpHeader& header, Instant now) {
    const auto next = static_cast<uint16_t>(header.sequence + 1);
    if (run_ && run_->source != source && now - run_->last <= longest_pause) {
        return false;
    }
    if (!run_ || run_->source != source) {
        run_ = Run{.source = source, .ssrc = header.ssrc, .expected = next, .since = now, .last = now};
        return false;
    }
    const int ahead = static_cast<int16_t>(header.sequence - run_->expected);
    if (header.ssrc != run_->ssrc || ahead > most_lost || now - run_->last > longest_pause) {
        // The packet that breaks a stream starts none: a source that breaks its own with every packet would
        // otherwise keep everyone else from starting one.
        run_.reset();
        return false;
    }
    if (ahead < 0) {
        return false;
    }
    run_->expected = next;
    run_->last = now;
    return now - run_->since >= latch_delay;
}

} // namespace tarnvel::daemon
