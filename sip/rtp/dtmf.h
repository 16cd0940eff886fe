#pragma once

#include "base/async/mutex.h"
#include "sip/codec.h"
#include "sip/dtmf_digit.h"
#include "sip/rtp/packet.h"
#include "sip/rtp/socket.h"

/// Touch-tone keys as RTP telephone events (RFC 4733).
namespace tarnvel::sip {

struct TelephoneEvent {
    enum class Kind { Begin, End };

    bool operator==(const TelephoneEvent&) const = default;

    Kind kind;
    DtmfDigit digit;
    /// Of an `End`, in ticks of the event's clock.
    uint16_t duration = 0;
};

/// How long the event in a telephone event's payload has lasted, in ticks of its clock from its packets' timestamp;
/// nothing when the payload is too short for one.
std::optional<uint16_t> telephone_event_duration(std::span<const uint8_t> payload);

/// Turns the many packets of each key press into exactly one `Begin` and at most one `End`.
class TelephoneEventDetector {
public:
    explicit TelephoneEventDetector(uint8_t payload_type) : payload_type_(payload_type) {}

    uint8_t payload_type() const { return payload_type_; }
    /// A later offer may give the events another number (RFC 3264 section 8.3.2); a press goes on under it.
    void renumber(uint8_t payload_type) { payload_type_ = payload_type; }

    /// A malformed or foreign packet reports nothing and changes nothing.
    std::optional<TelephoneEvent> detect_telephone_event(const RtpPacket& packet);

private:
    struct Press {
        uint32_t ssrc;
        uint32_t timestamp;
        DtmfDigit digit;
        bool ended = false;
    };

    uint8_t payload_type_;
    std::optional<Press> last_;
};

/// The keys that a call sends: they go out among its audio packets.
class TelephoneEventSender {
public:
    explicit TelephoneEventSender(std::shared_ptr<RtpSocket> socket) : socket_(std::move(socket)) {}

    /// Lasts about as long as the key. Keys go out one after the other, in the order they were asked for.
    Task<Result<>> send_dtmf_burst(DtmfDigit digit, TelephoneEventFormat format);

private:
    std::shared_ptr<RtpSocket> socket_;
    AsyncMutex turn_;
    /// The timestamp at which the last key ended.
    std::optional<uint32_t> last_end_;
};

} // namespace tarnvel::sip
