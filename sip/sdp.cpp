#include "sip/sdp.h"

#include "sip/message/syntax.h"

namespace tarnvel::sip {
namespace {

constexpr std::array offered_codecs{NegotiatedCodec::opus(111), NegotiatedCodec::pcmu(), NegotiatedCodec::pcma()};
constexpr std::array offered_telephone_events{TelephoneEventFormat{101, 8000}, TelephoneEventFormat{110, 48000}};

std::string direction_line(MediaDirection direction) {
    return "a=" + to_lower(diagnostic(direction));
}

/// The payload types of an m= line, each after a blank, and the lines that describe them.
struct FormatList {
    void add(const NegotiatedCodec& codec) {
        switch (codec.kind) {
        case NegotiatedCodec::Kind::Pcmu:
            return add(codec.payload_type, "PCMU/8000");
        case NegotiatedCodec::Kind::Pcma:
            return add(codec.payload_type, "PCMA/8000");
        case NegotiatedCodec::Kind::Opus:
            return add(codec.payload_type, "opus/48000/2", "useinbandfec=1");
        }
    }

    void add(const TelephoneEventFormat& format) {
        add(format.payload_type, fmt::format("telephone-event/{}", format.clock_rate), "0-15");
    }

    void add(uint8_t payload_type, std::string_view encoding, std::string_view parameters = {}) {
        payload_types += fmt::format(" {}", payload_type);
        attributes += fmt::format("a=rtpmap:{} {}\r\n", payload_type, encoding);
        if (!parameters.empty()) {
            attributes += fmt::format("a=fmtp:{} {}\r\n", payload_type, parameters);
        }
    }

    std::string payload_types;
    std::string attributes;
};

FormatList formats_of(const std::optional<AnswerMedia>& answer) {
    FormatList formats;
    if (answer) {
        formats.add(answer->codec);
        if (answer->telephone_event) {
            formats.add(*answer->telephone_event);
        }
        return formats;
    }
    for (const auto& codec : offered_codecs) {
        formats.add(codec);
    }
    for (const auto& format : offered_telephone_events) {
        formats.add(format);
    }
    return formats;
}

std::optional<size_t> first_invalid_byte(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const auto character = first_char(text.substr(at));
        if (!character) {
            return at;
        }
        at += character->size;
    }
    return std::nullopt;
}

/// The lines of the session level, then those of each media section, each section beginning with its m= line.
struct Sections {
    std::vector<std::string_view> session;
    std::vector<std::vector<std::string_view>> media;
};

Sections sections_of(std::string_view body) {
    Sections sections;
    for (const std::string_view raw : split(body, '\n')) {
        const std::string_view line = trim_blanks(raw);
        if (line.starts_with("m=")) {
            sections.media.emplace_back();
        }
        (sections.media.empty() ? sections.session : sections.media.back()).push_back(line);
    }
    return sections;
}

MediaLine media_line_of(std::string_view m_line) {
    const auto words = split_words(m_line.substr(2));
    MediaLine line{.media = std::string(words.empty() ? "" : words[0]),
                   .profile = std::string(words.size() > 2 ? words[2] : "")};
    for (size_t i = 3; i < words.size(); ++i) {
        line.formats += fmt::format("{}{}", i > 3 ? " " : "", words[i]);
    }
    return line;
}

class SdpReader {
public:
    void read(std::string_view line) {
        constexpr std::string_view rtpmap = "a=rtpmap:";
        if (line.starts_with("c=IN IP4 ") || line.starts_with("c=IN IP6 ")) {
            read_connection(split_words(line));
        } else if (line.starts_with("m=audio ")) {
            read_media(split_words(line));
        } else if (line.starts_with(rtpmap)) {
            read_rtpmap(split_words(line.substr(rtpmap.size())));
        } else {
            read_direction(line);
        }
    }

    Result<RemoteSdp> finish() const {
        if (!address_) {
            return fail("No connection address (c=) in SDP");
        }
        if (!port_) {
            return fail("No audio media line (m=audio) in SDP");
        }
        if (payload_types_.empty()) {
            return fail("No payload type in m=audio line");
        }
        RemoteSdp sdp{.connection_address = *address_,
                      .audio_port = *port_,
                      .profile = profile_,
                      .payload_types = payload_types_,
                      .first_payload_type = payload_types_.front(),
                      .direction = direction_};
        for (const uint8_t payload_type : payload_types_) {
            add_format(sdp, payload_type);
        }
        if (!sdp.codecs.empty()) {
            sdp.codec = sdp.codecs.front();
        }
        return sdp;
    }

private:
    using Words = std::vector<std::string_view>;

    struct Encoding {
        bool operator==(const Encoding&) const = default;

        std::string name;
        uint32_t clock_rate = 0;
    };

    void read_connection(const Words& words) {
        if (words.size() < 3) {
            return;
        }
        // Asio would stop at a NUL, and look up the interface that a "%" names.
        const bool plain = words[2].find_first_not_of("0123456789abcdefABCDEF.:") == std::string_view::npos;
        boost::system::error_code error;
        address_ = plain ? std::optional(asio::ip::make_address(words[2], error)) : std::nullopt;
        if (error) {
            address_.reset();
        }
    }

    void read_media(const Words& words) {
        port_ = parse_number<uint16_t>(words.size() > 1 ? words[1] : "");
        profile_ = words.size() > 2 ? words[2] : "";
        for (size_t i = 3; i < words.size(); ++i) {
            if (const auto payload_type = parse_number<uint8_t>(words[i])) {
                payload_types_.push_back(*payload_type);
            }
        }
    }

    void read_rtpmap(const Words& words) {
        const Words pieces = words.size() > 1 ? split(words[1], '/') : Words();
        if (pieces.size() < 2) {
            return;
        }
        const auto payload_type = parse_number<uint8_t>(words[0]);
        const auto clock_rate = parse_number<uint32_t>(pieces[1]);
        if (payload_type && clock_rate) {
            encodings_.try_emplace(*payload_type, to_lower(pieces[0]), *clock_rate);
        }
    }

    void read_direction(std::string_view line) {
        for (const auto& [direction, text] : enum_texts<MediaDirection>()) {
            if (line == direction_line(direction)) {
                direction_ = direction;
            }
        }
    }

    /// The static payload types of RFC 3551 need no rtpmap line.
    Encoding encoding_of(uint8_t payload_type) const {
        if (const auto found = encodings_.find(payload_type); found != encodings_.end()) {
            return found->second;
        }
        if (payload_type == NegotiatedCodec::pcmu().payload_type) {
            return {"pcmu", 8000};
        }
        return payload_type == NegotiatedCodec::pcma().payload_type ? Encoding{"pcma", 8000} : Encoding{};
    }

    void add_format(RemoteSdp& sdp, uint8_t payload_type) const {
        const Encoding encoding = encoding_of(payload_type);
        // G.711 keeps whatever number the peer gives it, static or dynamic (RFC 3264 section 6.1).
        if (encoding == Encoding{"pcmu", 8000}) {
            sdp.codecs.push_back({NegotiatedCodec::Kind::Pcmu, payload_type});
        } else if (encoding == Encoding{"pcma", 8000}) {
            sdp.codecs.push_back({NegotiatedCodec::Kind::Pcma, payload_type});
        } else if (encoding == Encoding{"opus", 48000}) {
            sdp.codecs.push_back(NegotiatedCodec::opus(payload_type));
            sdp.opus_payload_type = sdp.opus_payload_type.value_or(payload_type);
        } else if (encoding.name == "telephone-event") {
            sdp.telephone_events.push_back({payload_type, encoding.clock_rate});
        }
    }

    std::optional<asio::ip::address> address_;
    std::optional<uint16_t> port_;
    std::string profile_;
    std::vector<uint8_t> payload_types_;
    std::map<uint8_t, Encoding> encodings_;
    MediaDirection direction_ = MediaDirection::SendRecv;
};

} // namespace

bool RemoteSdp::is_plain_rtp() const {
    return equals_ignoring_case(profile, "RTP/AVP");
}

bool RemoteSdp::is_reachable() const {
    return connection_address.is_v4() || connection_address.is_unspecified();
}

MediaDirection answer_direction(MediaDirection offered, MediaDirection wanted) {
    using enum MediaDirection;
    const bool receive = receives(wanted) && sends(offered);
    if (sends(wanted) && receives(offered)) {
        return receive ? SendRecv : SendOnly;
    }
    return receive ? RecvOnly : Inactive;
}

std::string build_sdp(const asio::ip::address& local_ip, uint16_t rtp_port, const std::optional<AnswerMedia>& answer,
                      MediaDirection direction, uint32_t session_version, const StreamLayout& layout) {
    const FormatList formats = formats_of(answer);
    std::string sdp = fmt::format("v=0\r\n"
                                  "o=tarnvel 0 {} IN IP4 {}\r\n"
                                  "s=tarnvel-sip\r\n"
                                  "c=IN IP4 {}\r\n"
                                  "t=0 0\r\n",
                                  session_version, local_ip.to_string(), local_ip.to_string());
    const auto add_ours = [&] {
        sdp += fmt::format("m=audio {} RTP/AVP{}\r\n{}{}\r\n", rtp_port, formats.payload_types, formats.attributes,
                           direction_line(direction));
    };
    if (layout.lines.empty()) {
        add_ours();
    }
    for (size_t index = 0; index < layout.lines.size(); ++index) {
        const MediaLine& line = layout.lines[index];
        if (index == layout.ours) {
            add_ours();
        } else {
            sdp += fmt::format("m={} 0 {}{}{}\r\n", line.media, line.profile, line.formats.empty() ? "" : " ",
                               line.formats);
        }
    }
    return sdp;
}

Result<RemoteSdp> parse_sdp(std::string_view body) {
    if (const auto at = first_invalid_byte(body)) {
        return fail("SDP not UTF-8: invalid sequence at byte {}", *at);
    }
    const Sections sections = sections_of(body);
    // The session level is read once: what it can hold is bounded, however long it is.
    SdpReader session;
    for (const std::string_view line : sections.session) {
        session.read(line);
    }
    const auto read = [&](std::span<const std::string_view> section) {
        SdpReader reader = session;
        for (const std::string_view line : section) {
            reader.read(line);
        }
        return reader.finish();
    };
    std::optional<size_t> first_audio;
    std::optional<size_t> taken;
    for (size_t index = 0; index < sections.media.size() && !taken; ++index) {
        if (!sections.media[index].front().starts_with("m=audio ")) {
            continue;
        }
        if (const auto stream = read(sections.media[index]); stream && can_answer(*stream)) {
            taken = index;
        }
        first_audio = first_audio.value_or(index);
    }
    const auto index = taken ? taken : first_audio;
    if (!index) {
        return read({});
    }
    TRY_ASSIGN(RemoteSdp stream, read(sections.media[*index]));
    stream.layout.ours = *index;
    for (const auto& section : sections.media) {
        stream.layout.lines.push_back(media_line_of(section.front()));
    }
    return stream;
}

Result<RemoteSdp> parse_sdp_answer(std::string_view body) {
    TRY_ASSIGN(RemoteSdp answer, parse_sdp(body));
    if (!answer.is_plain_rtp()) {
        return fail("the answer asks for {}, and we speak plain RTP/AVP only",
                    escape_controls(excerpt(answer.profile)));
    }
    // A call that is answered and shown live would carry none of our sound.
    if (!answer.is_reachable()) {
        return fail("the answer's audio is at {}, which our IPv4 media cannot reach",
                    answer.connection_address.to_string());
    }
    // Our offer had our audio alone, and so have our later ones (RFC 3264 section 8).
    answer.layout = {};
    if (answer.codec) {
        answer.offered_payload_type =
            std::ranges::find(offered_codecs, answer.codec->kind, &NegotiatedCodec::kind)->payload_type;
    }
    return answer;
}

bool can_answer(const RemoteSdp& offer) {
    return offer.is_plain_rtp() && offer.codec && offer.audio_port != 0 && offer.is_reachable();
}

std::optional<TelephoneEventFormat> telephone_event_pt_for(const RemoteSdp& sdp) {
    for (const TelephoneEventFormat& format : sdp.telephone_events) {
        if (sdp.codec && format.clock_rate == sdp.codec->clock_rate()) {
            return format;
        }
    }
    return sdp.telephone_events.empty() ? std::nullopt : std::optional(sdp.telephone_events.front());
}

std::optional<AnswerMedia> answer_media_for(const RemoteSdp& sdp) {
    if (!sdp.codec) {
        return std::nullopt;
    }
    return AnswerMedia{*sdp.codec, telephone_event_pt_for(sdp)};
}

} // namespace tarnvel::sip
