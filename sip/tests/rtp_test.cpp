/*
 * Runs literal packets through the RTP parser and the telephone-event detector, then reads back
 * what the two senders really put on the wire. The sending tests share a socket that is its own
 * destination, so a datagram sent there is fetched by the next receive and parsed again.
 * Redirecting that socket makes sends fail or be skipped, which shows what sequence numbers and
 * timestamps do in the gap. The timed tests use a simulated clock, so durations are compared
 * exactly.
 */
#include "base/async/task_group.h"
#include "base/crypto.h"
#include "base/testing/async.h"
#include "base/testing/expect.h"
#include "base/testing/log_capture.h"
#include "sip/rtp/dtmf.h"
#include "sip/rtp/sender.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;

// Spaces are dropped before decoding, so the packets below can be grouped by header field. Hex
// that does not decode ends in must, not in an empty packet.
Bytes bytes(std::string_view hex) {
    const std::string raw = must(from_hex(replace_all(hex, " ", "")));
    return {raw.begin(), raw.end()};
}

TEST(RtpPacket, ThePayloadIsTrimmedAndLyingLengthsAreRefused) {
    const std::string rest = " e5 0102 03040506 0708090a ";
    // The second byte e5 is the marker bit plus payload type 101. First byte b1 sets padding,
    // extension and one CSRC: the parser skips 11111111, then a one-word extension, and takes off
    // three bytes of padding, whose last byte counts itself, leaving aabb. Refused are version 1
    // (40), an 11-byte header, two CSRCs with room for one, a cut extension header, an extension
    // claiming 65535 words, and a padding count of 3 in two bytes or of 0.
    const std::pair<std::string, std::optional<Bytes>> cases[] = {
        {"80" + rest + "aabb", bytes("aabb")},
        {"80" + rest, Bytes()},
        {"b1" + rest + "11111111 bede0001 22222222 aabb 000003", bytes("aabb")},
        {"40" + rest + "aabb", std::nullopt},
        {"80e5 0102 03040506 070809", std::nullopt},
        {"82" + rest + "11111111 aa", std::nullopt},
        {"90" + rest + "bede", std::nullopt},
        {"90" + rest + "bedeffff aabb", std::nullopt},
        {"a0" + rest + "aa03", std::nullopt},
        {"a0" + rest + "aa00", std::nullopt},
    };
    for (const auto& [hex, payload] : cases) {
        const Bytes datagram = bytes(hex);
        const auto packet = parse_rtp(datagram);
        // Has to be an ASSERT: the loop below dereferences payload whenever a packet was parsed,
        // and for a refused case it is empty.
        ASSERT_EQ(packet.has_value(), payload.has_value()) << hex;
        if (packet) {
            EXPECT_EQ(Bytes(packet->payload.begin(), packet->payload.end()), *payload) << hex;
            const auto& [marker, payload_type, sequence, timestamp, ssrc] = packet->header;
            EXPECT_EQ(std::tuple(marker, payload_type, sequence, timestamp, ssrc),
                      std::tuple(true, 101, 0x0102, 0x03040506U, 0x0708090aU));
        }
    }
}

TEST(TelephoneEventDetector, ReportsEachPressOnce) {
    // The steps share one detector, so their order matters. Ignored first are payload type 0,
    // event 16 and a three-byte payload. Event 0b is #, and its end counts once: 0x0500 is 1280
    // ticks, and the repeat is silent. Timestamps compare modulo 2^32: 80000064 lies exactly 2^31
    // past 00000064 and is not newer, while 80000063 lies one less and is. That press begins
    // although its first packet seen has the end bit. A new SSRC starts afresh, even with a lower
    // timestamp.
    const std::pair<std::string_view, std::string_view> steps[] = {
        {"8000 0001 00000064 00000001 050a00a0", ""},
        {"8065 0001 00000064 00000001 100a00a0", ""},
        {"8065 0001 00000064 00000001 050a00", ""},
        {"9065 0001 00000064 00000001 bede0001 07070707 0b0a00a0", "begin #"},
        {"8065 0002 00000064 00000001 0b0a0140", ""},
        {"8065 0003 00000064 00000001 058a0140", ""},
        {"8065 0004 00000064 00000001 0b8a0500", "end # 1280"},
        {"8065 0005 00000064 00000001 0b8a0500", ""},
        {"8065 0006 80000064 00000001 010a00a0", ""},
        {"8065 0007 80000063 00000001 018a00a0", "begin 1"},
        {"8065 0008 80000000 00000002 0c0a00a0", "begin A"},
    };
    TelephoneEventDetector detector(101);
    for (const auto& [hex, expected] : steps) {
        const Bytes datagram = bytes(hex);
        std::string report;
        if (const auto event = detector.detect_telephone_event(must(parse_rtp(datagram)))) {
            report = event->kind == TelephoneEvent::Kind::Begin
                         ? fmt::format("begin {}", event->digit.key())
                         : fmt::format("end {} {}", event->digit.key(), event->duration);
        }
        EXPECT_EQ(report, expected) << hex;
    }
}

/// A socket that sends to itself.
struct Loop {
    explicit Loop(const Executor& executor) : socket(must(RtpSocket::bind(executor))) {
        socket->set_destination({address()});
    }

    asio::ip::udp::endpoint address() const {
        return {asio::ip::address_v4::loopback(), socket->local_address().port()};
    }

    // Reuses the one buffer for each datagram. The inner must unwraps the result of the receive,
    // the outer one the optional inside it, which is empty when a wait is stopped.
    Task<RtpPacket> next() {
        const size_t size = must(must(co_await socket->receive(buffer, {}))).size;
        co_return must(parse_rtp(std::span(buffer).first(size)));
    }

    std::shared_ptr<RtpSocket> socket;
    Bytes buffer = Bytes(2048);
};

// The first payload goes out at timestamp T. Four more go nowhere, each still moving the clock by
// 960 ticks, 20 ms at 48 kHz, so the next one that leaves carries T + 5 * 960. The sequence number
// counts sent packets and moves by one, so the receiver sees a pause and not a loss.
SIMULATED_TEST(RtpSender, OutlivesFailedSendsAndHoldAndKeepsItsClock) {
    const LogCapture logs;
    Loop loop(co_await asio::this_coro::executor);
    RtpSender sender(loop.socket, NegotiatedCodec::opus(96));
    sender.send(Bytes(300, 1));
    const RtpPacket first = co_await loop.next();
    EXPECT_EQ(first.header.payload_type, 96);
    EXPECT_EQ(first.payload.size(), 300);

    // The looped socket is IPv4, so a send to an IPv6 address fails at once, with no need for a
    // network.
    const RtpDestination unreachable{{{asio::ip::address_v6::loopback(), 9}}};
    // Two failures in a row show that the error is logged once. The empty destination and the one
    // flagged false add no error line.
    for (const auto& destination : {unreachable, unreachable, RtpDestination{}, {loop.address(), false}}) {
        loop.socket->set_destination(destination);
        sender.send(Bytes{2});
    }
    loop.socket->set_destination({loop.address()});
    const RtpPayloadQueue payloads(rtp_payload_queue_capacity);
    payloads.try_push({3});
    // Closing before the task starts lets it send the queued payload and then return. No stop
    // token is passed, so the closed queue is what ends it.
    payloads.close();
    co_await rtp_sender_task(sender, payloads, {});

    const RtpPacket second = co_await loop.next();
    EXPECT_THAT(second.payload, ElementsAre(3));
    EXPECT_EQ(second.header.ssrc, first.header.ssrc);
    EXPECT_EQ(second.header.sequence, static_cast<uint16_t>(first.header.sequence + 1));
    EXPECT_EQ(second.header.timestamp, first.header.timestamp + 5 * 960);
    // Equal first and last positions mean at most one such line. Two misses would be equal as
    // well, so the next check is needed to show that the line exists.
    EXPECT_EQ(logs.text().find("RTP send error"), logs.text().rfind("RTP send error"));
    EXPECT_THAT(logs.text(), HasSubstr("warn RTP send error: "));
    EXPECT_THAT(logs.text(), HasSubstr("RTP sender stopped. Total packets: 2"));
}

// Takes the source by value, so the coroutine keeps its own copy while it sleeps. The request
// still reaches tokens drawn from the caller's source.
Task<> stop_soon(StopSource stop) {
    co_await sleep_for(1s, {});
    stop.request();
}

SIMULATED_TEST(RtpSocket, AStopEndsTheWaitForADatagram) {
    Loop loop(co_await asio::this_coro::executor);
    const StopSource stop;
    TaskGroup tasks(loop.socket->executor());
    tasks.spawn("stopper", stop_soon(stop));
    // Nothing is sent to this socket, so the stop after one second is what ends the wait. It comes
    // back as a success without a datagram, not as an error.
    EXPECT_EQ(must(co_await loop.socket->receive(loop.buffer, stop.token())), std::nullopt);
    co_await tasks.join();
}

SIMULATED_TEST(TelephoneEventSender, AKeyIsThirteenPacketsAndTheNextFollowsOn) {
    Loop loop(co_await asio::this_coro::executor);
    TelephoneEventSender sender(loop.socket);
    const Instant start = now();
    must(co_await sender.send_dtmf_burst(must(DtmfDigit::from_key('5')), {101, 8000}));
    // The duration field climbs from 160 to 1280 in seven steps of 160 ticks. At 8000 Hz a step is
    // 20 ms, hence 140 ms.
    EXPECT_EQ(now() - start, 140ms);
    must(co_await sender.send_dtmf_burst(must(DtmfDigit::from_key('d')), {101, 8000}));

    std::vector<RtpHeader> headers;
    std::vector<std::string> events;
    // Reads the thirteen packets of the first key and one of the second. i / 13 is 0 up to i = 12
    // and 1 at i = 13, so the timestamp holds during a key and then moves on by its full 1280
    // ticks. The marker is set on the first packet of each key.
    for (int i = 0; i < 14; ++i) {
        const auto [header, payload] = co_await loop.next();
        headers.push_back(header);
        events.push_back(to_hex(std::string(payload.begin(), payload.end())));
        EXPECT_EQ(header.payload_type, 101);
        EXPECT_EQ(header.marker, i % 13 == 0);
        EXPECT_EQ(header.sequence, static_cast<uint16_t>(headers[0].sequence + i));
        EXPECT_EQ(header.timestamp, headers[0].timestamp + i / 13 * 1280);
    }
    EXPECT_THAT(events,
                ElementsAre("050a00a0", "050a00a0", "050a00a0", "050a0140", "050a01e0", "050a0280", "050a0320",
                            "050a03c0", "050a0460", "050a0500", "058a0500", "058a0500", "058a0500", "0f0a00a0"));
}

SIMULATED_TEST(TelephoneEventSender, AKeyThatBreaksOffStillMovesTheNextOneOn) {
    Loop loop(co_await asio::this_coro::executor);
    TelephoneEventSender sender(loop.socket);
    must(co_await sender.send_dtmf_burst(must(DtmfDigit::from_key('1')), {101, 8000}));
    loop.socket->set_destination({{{asio::ip::address_v6::loopback(), 9}}});
    EXPECT_FALSE(co_await sender.send_dtmf_burst(must(DtmfDigit::from_key('1')), {101, 8000}));
    loop.socket->set_destination({loop.address()});
    must(co_await sender.send_dtmf_burst(must(DtmfDigit::from_key('1')), {101, 8000}));

    // Had the broken key kept the timestamp, the far end would take the next press of 1 for more of the last.
    std::vector<RtpHeader> headers;
    for (int i = 0; i < 14; ++i) {
        headers.push_back((co_await loop.next()).header);
    }
    // None of the broken key's packets arrived, so index 13 is the first packet of the third
    // burst. Its timestamp counts both earlier keys, while its sequence number follows directly on
    // the last packet that was sent.
    const RtpHeader& next_key = headers[13];
    EXPECT_TRUE(next_key.marker);
    EXPECT_EQ(next_key.timestamp, headers[0].timestamp + 2 * 1280);
    EXPECT_EQ(next_key.sequence, static_cast<uint16_t>(headers[12].sequence + 1));
}

} // namespace
} // namespace tarnvel::sip
