/*
 * Checks the SDP text that is built for offers and answers, and what is read out of a peer's
 * description. Parsing picks one audio stream with its address, port, codec and direction, and
 * remembers the layout of the offered streams. The answer is then built from that same parse, so
 * its m= lines match the offer in number and order. An answer to our own offer goes through a
 * stricter entry point, which also checks the transport profile and whether the address can be
 * reached.
 */
#include "base/testing/expect.h"
#include "sip/sdp.h"

#include <gmock/gmock.h>

namespace tarnvel::sip {
namespace {

using namespace tarnvel::testing;
using enum MediaDirection;
using ::testing::EndsWith;

const auto local_ip = asio::ip::make_address("192.0.2.1");

// The section lands right after the profile, so it begins with the list of payload types and may
// carry further lines of the audio section after a newline. Callers use bare newlines between CRLF
// ones, so the parser has to take both.
RemoteSdp with_audio(std::string_view section) {
    return must(parse_sdp(fmt::format("v=0\r\nc=IN IP4 192.0.2.9\r\nm=audio 4000 RTP/AVP {}\r\n", section)));
}

TEST(Sdp, OffersEveryCodecAndAnswersWithOne) {
    // Without a chosen answer each codec is listed, and telephone-event appears twice: 101 at 8000
    // Hz goes with PCMU and PCMA, 110 at 48000 Hz with Opus.
    EXPECT_EQ(build_sdp(local_ip, 4000, std::nullopt, SendRecv, 0),
              "v=0\r\no=tarnvel 0 0 IN IP4 192.0.2.1\r\ns=tarnvel-sip\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\n"
              "m=audio 4000 RTP/AVP 111 0 8 101 110\r\n"
              "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\n"
              "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
              "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
              "a=rtpmap:110 telephone-event/48000\r\na=fmtp:110 0-15\r\na=sendrecv\r\n");
    // An answer uses the payload numbers given in AnswerMedia, here 96 and not our own 111, and
    // lists the one event type that was settled.
    EXPECT_THAT(build_sdp(local_ip, 4000, AnswerMedia{NegotiatedCodec::opus(96), {{101, 8000}}}, SendOnly, 7),
                EndsWith("m=audio 4000 RTP/AVP 96 101\r\na=rtpmap:96 opus/48000/2\r\na=fmtp:96 useinbandfec=1\r\n"
                         "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\na=sendonly\r\n"));
}

TEST(Sdp, TheCodecIsTheFirstThatWeSpeak) {
    // The order of the m= line decides. In "18 x +8 0" the 18 is not ours, x is no number and +8
    // reads as 8, so PCMA wins. Names match in any case and an indented attribute still counts.
    // Opus at 16000 Hz and then without its two channels leaves 96 unusable. An rtpmap overrides
    // the fixed meaning of a number: with 0 mapped to G722, the choice falls to 97.
    const std::pair<std::string_view, std::optional<NegotiatedCodec>> cases[] = {
        {"0", NegotiatedCodec::pcmu()},
        {"18 x +8 0", NegotiatedCodec::pcma()},
        {"18", std::nullopt},
        {"96 0\n  a=rtpmap:96 OPUS/48000/2", NegotiatedCodec::opus(96)},
        {"96 8\na=rtpmap:96 opus/16000\na=rtpmap:96 opus/48000", NegotiatedCodec::pcma()},
        {"0 97\na=rtpmap:0 G722/8000\na=rtpmap:97 PCMA/8000", NegotiatedCodec{NegotiatedCodec::Kind::Pcma, 97}},
        {"98 0\na=rtpmap:98 PCMU/8000", NegotiatedCodec{NegotiatedCodec::Kind::Pcmu, 98}},
    };
    for (const auto& [section, codec] : cases) {
        EXPECT_EQ(with_audio(section).codec, codec) << section;
    }
    // The Opus number is kept even when PCMU comes first and is the codec chosen.
    EXPECT_EQ(with_audio("0 96\na=rtpmap:96 opus/48000/2").opus_payload_type, 96);
}

TEST(Sdp, TelephoneEventsFollowTheCodecsClock) {
    const std::string formats = "\na=rtpmap:96 opus/48000/2\na=rtpmap:101 telephone-event/8000"
                                "\na=rtpmap:110 telephone-event/48000";
    // Opus runs at 48000 Hz and takes 110. PCMU runs at 8000 Hz and takes 101, although 110 is
    // listed before it. With 110 alone on offer, PCMU settles for it despite the other clock.
    for (const auto& [list, chosen] : {std::pair{"96 101 110", 110}, {"0 110 101", 101}, {"0 110", 110}}) {
        EXPECT_EQ(must(telephone_event_pt_for(with_audio(list + formats))).payload_type, chosen) << list;
    }
    // Both rtpmap lines are there, but the m= line lists only 0. A mapped number that is not
    // listed is not on offer.
    EXPECT_EQ(telephone_event_pt_for(with_audio("0" + formats)), std::nullopt);
}

TEST(Sdp, OtherSectionsSayNothingAboutTheAudio) {
    // Has its own address, direction and meaning for payload type 96. Placed before and after the
    // audio, it would show up in the checks below if the sections were mixed.
    const std::string video = "m=video 5000 RTP/AVP 96\nc=IN IP4 192.0.2.66\na=rtpmap:96 H264/90000\na=inactive\n";
    const RemoteSdp sdp =
        must(parse_sdp("c=IN IP4 192.0.2.9\na=sendonly\n" + video +
                       "m=audio 4000 RTP/AVP 96\na=rtpmap:96 opus/48000/2\n" + video + "m=audio 6000 RTP/AVP 0\n"));
    EXPECT_EQ(sdp.connection_address.to_string(), "192.0.2.9");
    EXPECT_EQ(sdp.audio_port, 4000);
    EXPECT_EQ(sdp.codecs, std::vector{NegotiatedCodec::opus(96)});
    // The session-level a=sendonly holds for the audio, which has no direction of its own. The
    // value is the peer's side as written, not yet mirrored.
    EXPECT_EQ(sdp.direction, SendOnly);
    // A c= line inside the audio section beats the one of the session. The address is read by its
    // own form, so an IPv6 address after the word IP4 is still accepted.
    EXPECT_EQ(with_audio("0\nc=IN IP4 2001:db8::1").connection_address.to_string(), "2001:db8::1");
}

// Reduces a description to its m= lines, in order, so that the layout can be compared without the
// rest of the text.
std::vector<std::string> media_lines(std::string_view sdp) {
    std::vector<std::string> lines;
    for (const auto line : std::views::split(sdp, std::string_view("\r\n"))) {
        if (std::string_view(line).starts_with("m=")) {
            lines.emplace_back(std::string_view(line));
        }
    }
    return lines;
}

// RFC 3264 section 6: an answer has one m= line for each of the offer, in its order.
TEST(Sdp, EachOfferedStreamIsAnsweredInItsPlaceAndOnlyTheAudioThatWeTakeHasAPort) {
    const std::string video = "m=video 5000 RTP/AVP 96 97\nc=IN IP4 192.0.2.66\na=rtpmap:96 H264/90000\n";
    struct Case {
        std::string offer;
        std::string address;
        uint16_t port;
        std::vector<std::string> answered;
    };
    // A refused stream keeps its type, profile and formats and gets port 0; the accepted audio
    // gets our port 7000. In the third case SAVP is passed over, the stream at 6000 is taken with
    // its own c= address, and the equally plain third stream is refused because one is already
    // taken. In the fourth, 18 is no codec of ours, so the first stream is taken though its port
    // is 0, and that 0 is what the parse reports.
    const std::vector<Case> cases{
        {video + "m=audio 4000 RTP/AVP 0\n", "192.0.2.9", 4000, {"m=video 0 RTP/AVP 96 97", "m=audio 7000 RTP/AVP 0"}},
        {"m=audio 4000 RTP/AVP 8\n" + video, "192.0.2.9", 4000, {"m=audio 7000 RTP/AVP 8", "m=video 0 RTP/AVP 96 97"}},
        {"m=audio 4000 RTP/SAVP 0\nm=audio 6000 RTP/AVP 0\nc=IN IP4 192.0.2.7\nm=audio 8000 RTP/AVP 0\n",
         "192.0.2.7",
         6000,
         {"m=audio 0 RTP/SAVP 0", "m=audio 7000 RTP/AVP 0", "m=audio 0 RTP/AVP 0"}},
        {"m=audio 0 RTP/AVP 0\nm=audio 6000 RTP/AVP 18\n",
         "192.0.2.9",
         0,
         {"m=audio 7000 RTP/AVP 0", "m=audio 0 RTP/AVP 18"}},
        {"m=image 9 udptl t38\nm=audio 4000 RTP/AVP 0\n",
         "192.0.2.9",
         4000,
         {"m=image 0 udptl t38", "m=audio 7000 RTP/AVP 0"}},
    };
    for (const auto& [offer, address, port, answered] : cases) {
        const RemoteSdp sdp = must(parse_sdp("c=IN IP4 192.0.2.9\n" + offer));
        EXPECT_EQ(sdp.connection_address.to_string(), address) << offer;
        EXPECT_EQ(sdp.audio_port, port) << offer;
        const auto media = AnswerMedia{NegotiatedCodec::pcmu(), std::nullopt};
        EXPECT_EQ(
            media_lines(build_sdp(local_ip, 7000, sdp.codec ? answer_media_for(sdp) : media, SendRecv, 0, sdp.layout)),
            answered)
            << offer;
    }
    // With no layout passed there is no offer to follow, so the description has just our one audio
    // line.
    EXPECT_EQ(media_lines(build_sdp(local_ip, 7000, std::nullopt, SendRecv, 0)),
              std::vector<std::string>{"m=audio 7000 RTP/AVP 111 0 8 101 110"});
}

TEST(Sdp, SaysWhatIsMissing) {
    // The byte position counts from zero: three good bytes, then the bad one at 3. A malformed c=
    // in the audio section is not replaced by the good one of the session. Port 65536 is one more
    // than 16 bits hold, so that line does not count as audio at all.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"v=0\xff", "SDP not UTF-8: invalid sequence at byte 3"},
        {"", "No connection address (c=) in SDP"},
        {"c=IN IP4 192.0.2.9\nm=audio 4000 RTP/AVP 0\nc=IN IP4 1.2.3", "No connection address (c=) in SDP"},
        {"c=IN IP4 192.0.2.9\nm=audio 65536 RTP/AVP 0", "No audio media line (m=audio) in SDP"},
        {"c=IN IP4 192.0.2.9\nm=audio 4000 RTP/AVP", "No payload type in m=audio line"},
    };
    for (const auto& [body, error] : cases) {
        EXPECT_EQ(error_of(parse_sdp(body)), error);
    }
}

TEST(Sdp, AnAnswerToOurOfferKeepsItsPlainRtp) {
    // The profile is compared without regard to case and kept as the peer wrote it. The general
    // parser takes each of these profiles; refusing is left to parse_sdp_answer, so an offer with
    // a secured stream can still be read and answered.
    for (const auto& [profile, error] : {std::pair{"RTP/AVP", "(no error)"},
                                         {"rtp/avp", "(no error)"},
                                         {"RTP/SAVP", "the answer asks for RTP/SAVP, and we speak plain RTP/AVP only"},
                                         {"RTP/AVPF", "the answer asks for RTP/AVPF, and we speak plain RTP/AVP only"},
                                         {"UDP/TLS/RTP/SAVPF", "the answer asks for UDP/TLS/RTP/SAVPF, and we speak "
                                                               "plain RTP/AVP only"}}) {
        const auto answer = parse_sdp_answer(fmt::format("c=IN IP4 192.0.2.9\nm=audio 4000 {} 0\n", profile));
        EXPECT_EQ(error_of(answer), error);
        EXPECT_EQ(must(parse_sdp(fmt::format("c=IN IP4 192.0.2.9\nm=audio 4000 {} 0\n", profile))).profile, profile);
    }
    // Our socket is IPv4; the unspecified address is a hold.
    for (const auto& [address, error] :
         {std::pair{"2001:db8::5", "the answer's audio is at 2001:db8::5, which our IPv4 media cannot reach"},
          {"::", "(no error)"}}) {
        const auto answer = fmt::format("c=IN IP6 {}\nm=audio 4000 RTP/AVP 0\n", address);
        EXPECT_EQ(error_of(parse_sdp_answer(answer)), error);
        // The string_view makes this a comparison of text; two plain literals would be compared by
        // pointer. An offer can be answered in just the cases where the same text would pass as an
        // answer.
        EXPECT_EQ(can_answer(must(parse_sdp(answer))), error == std::string_view("(no error)")) << address;
    }
    // Of two audio streams, the one that we can reach is taken.
    EXPECT_EQ(must(parse_sdp("m=audio 4000 RTP/AVP 0\nc=IN IP6 2001:db8::5\nm=audio 5000 RTP/AVP 0\n"
                             "c=IN IP4 192.0.2.9\n"))
                  .audio_port,
              5000);
    // Our offer had one stream, whatever an answer says.
    EXPECT_EQ(must(parse_sdp_answer("c=IN IP4 192.0.2.9\nm=video 0 RTP/AVP 96\nm=audio 4000 RTP/AVP 0\n")).layout,
              StreamLayout{});
}

TEST(Sdp, AnAnswerMirrorsTheOfferAndKeepsOurHold) {
    // The first column is the peer's direction, the second our answer when we want both ways, the
    // third when we hold. Sendonly mirrors to recvonly. A hold gives up receiving, so against a
    // peer that only sends nothing is left and the answer is inactive.
    for (const auto& [offered, plain, holding] : {std::tuple{SendRecv, SendRecv, SendOnly},
                                                  {SendOnly, RecvOnly, Inactive},
                                                  {RecvOnly, SendOnly, SendOnly},
                                                  {Inactive, Inactive, Inactive}}) {
        EXPECT_EQ(answer_direction(offered, SendRecv), plain);
        EXPECT_EQ(answer_direction(offered, SendOnly), holding);
    }
}

} // namespace
} // namespace tarnvel::sip
