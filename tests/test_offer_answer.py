"""Offers and answers after the first, as PBXs and trunks make them (RFC 3264, RFC 3311), against the scripted far end."""

import contextlib
import re
from concurrent.futures import ThreadPoolExecutor

from support.audio import tone
from support.line import connect
from support.rtp import RATE, RtpSession
from support.sip_call import SDP


def offer(media, formats, port=None):
    """An offer of `formats`, each a payload type and its encoding, to the port of `media`."""
    types = " ".join(str(payload_type) for payload_type, _ in formats)
    return "\r\n".join(["v=0", f"o=- 1 1 IN IP4 {media.host}", "s=-", f"c=IN IP4 {media.host}", "t=0 0",
                        f"m=audio {media.port if port is None else port} RTP/AVP {types}",
                        *(f"a=rtpmap:{payload_type} {encoding}" for payload_type, encoding in formats),
                        "a=sendrecv", ""])


def opus(payload_type):
    return [(payload_type, "opus/48000/2"), (0, "PCMU/8000")]


def audio_line(answer):
    return re.search(r"^m=audio .*$", answer.body, re.MULTILINE)[0].strip()


def our_port(answer):
    return int(audio_line(answer).split()[1])


def test_an_opus_call_follows_its_codec_to_a_new_number(line, peer):
    with contextlib.closing(RtpSession()) as media:
        far = peer.dial("alice", sdp=offer(media, opus(96)))
        call = line.incoming().answer()
        answer = far.invite.response(200)
        port = our_port(answer)
        assert audio_line(answer).startswith(f"m=audio {port} RTP/AVP 96")
        media.packets.take(lambda packet: packet.payload_type == 96, "Opus as 96")

        for method, payload_type in [("INVITE", 111), ("UPDATE", 112)]:
            renumbered = far.request(method, SDP, offer(media, opus(payload_type))).response()
            assert renumbered.status == 200, method
            assert audio_line(renumbered).startswith(f"m=audio {port} RTP/AVP {payload_type}"), method
            media.packets.take(lambda packet, expected=payload_type: packet.payload_type == expected,
                               f"Opus as {payload_type}")

        # An offer that really lacks the call's codec changes nothing.
        for method in ["INVITE", "UPDATE"]:
            refused = far.request(method, SDP, offer(media, [(0, "PCMU/8000")])).response()
            assert (refused.status, refused.body) == (488, ""), method
        media.packets.take(lambda packet: packet.payload_type == 112, "Opus as 112, still")
        assert call.act("hangup") == (202, "hung up")
        call.ended("hangup_local")
        far.expect("BYE")


def test_an_update_with_an_offer_moves_our_rtp_and_one_we_cannot_take_changes_nothing(line, peer):
    call, far = connect(line, peer)
    with contextlib.closing(RtpSession()) as elsewhere:
        moved = far.request("UPDATE", SDP, elsewhere.sdp()).response()
        assert moved.status == 200 and moved["Content-Type"] == "application/sdp"
        assert audio_line(moved).startswith("m=audio ") and our_port(moved) != 0
        elsewhere.packets.take(lambda packet: packet.payload_type == 0, "our RTP where the UPDATE said")

        secure = far.media.sdp().replace("RTP/AVP", "RTP/SAVP")
        for refused in [secure, offer(far.media, [(18, "G729/8000")])]:
            answer = far.request("UPDATE", SDP, refused).response()
            assert (answer.status, answer.body) == (488, "")
        plain = far.request("UPDATE").response()
        assert (plain.status, plain.body) == (200, "")
        earlier = set(map(id, elsewhere.packets.all()))
        elsewhere.packets.take(lambda packet: id(packet) not in earlier, "our RTP, still where the UPDATE said")
    assert far.hang_up().status == 200
    call.ended("hangup_remote")


def test_a_stream_at_port_0_is_answered_at_port_0_and_the_call_stays_up(line, peer):
    call, far = connect(line, peer)
    for method in ["INVITE", "UPDATE"]:
        refused = far.request(method, SDP, offer(far.media, [(0, "PCMU/8000")], port=0)).response()
        assert refused.status == 200, method
        assert audio_line(refused).startswith("m=audio 0 RTP/AVP 0"), method
        assert call.id in call.daemon.get("/calls/live").text

    with contextlib.closing(RtpSession()) as resumed:
        answer = far.request("INVITE", SDP, resumed.sdp()).response()
        assert answer.status == 200 and our_port(answer) != 0
        resumed.packets.take(lambda packet: packet.payload_type == 0, "our RTP once the stream has a port again")
    assert far.hang_up().status == 200
    call.ended("hangup_remote")


def test_a_call_without_an_offer_gets_ours_and_its_ack_answers(line, peer, sound_card):
    sound_card.keep_saying(tone(450))
    far = peer.dial("alice", {"Content-Type": None}, sdp="", acknowledges=False)
    call = line.incoming()
    with ThreadPoolExecutor(1) as pool:
        answering = pool.submit(call.act, "answer")
        ok = far.invite.response(200)
        assert " RTP/AVP 111 0 8 101 110" in audio_line(ok) and ok["Content-Type"] == "application/sdp"
        repeat = peer.received.take(lambda message: message.is_repeat and message.status == 200, "a repeated 200")
        assert repeat.body == ok.body
        far.peer.repeat_on(ok, far.request("ACK", SDP, far.media.answer(ok.body), sequence=ok.sequence))
        assert answering.result() == (202, "answered")
    call.active()
    far.media.start()
    far.media.expect_tone(450)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    assert far.hang_up().status == 200
    assert call.ended("hangup_remote")["codec"] == "pcmu"

    # An ACK that brings no answer gets our BYE at once, and the call has failed whether or not that is answered.
    del peer.answers["BYE"]
    far = peer.dial("alice", {"Content-Type": None}, sdp="", acknowledges=False)
    call = line.incoming()
    with ThreadPoolExecutor(1) as pool:
        answering = pool.submit(call.act, "answer")
        ok = far.invite.response(200)
        far.peer.repeat_on(ok, far.request("ACK", sequence=ok.sequence))
        far.expect("BYE")
        error = "accept failed: the caller's ACK brought no usable answer to our offer: " \
                "No connection address (c=) in SDP"
        assert answering.result(timeout=5) == (500, error)
    assert call.ended("failed")["error"] == error


def test_an_update_is_answered_as_its_dialog_stands(line, peer):
    far = peer.dial("alice")
    call = line.incoming()
    ringing = far.invite.response(180)
    early = {"From": ringing["From"], "To": ringing["To"], "Call-ID": far.call_id}

    def update(headers, body=""):
        return peer.request("UPDATE", far.invite.request.uri, headers | (SDP if body else {}), body).response()

    # While it rings, the INVITE's offer waits on the user's answer (RFC 3311 section 5.2).
    later = update(early | {"CSeq": "2 UPDATE"}, far.media.sdp())
    assert later.status == 500 and 0 <= int(later["Retry-After"]) <= 10
    assert update(early | {"CSeq": "3 UPDATE"}).status == 200
    assert update({"CSeq": "1 UPDATE", "To": f"{ringing['To'].split(';tag=')[0]};tag=gone"}).status == 481
    far.cancel().response(200)
    call.ended("missed")

    # Our 2xx has made an offer that only the ACK answers, and what crosses it is refused at once.
    far = peer.dial("alice", {"Content-Type": None}, sdp="", acknowledges=False)
    call = line.incoming()
    with ThreadPoolExecutor(1) as pool:
        answering = pool.submit(call.act, "answer")
        ok = far.invite.response(200)
        for method in ["UPDATE", "INVITE"]:
            crossing = far.request(method, SDP, far.media.sdp()).response()
            assert (crossing.status, crossing.body) == (491, ""), method
        far.peer.repeat_on(ok, far.request("ACK", SDP, far.media.answer(ok.body), sequence=ok.sequence))
        assert answering.result() == (202, "answered")
    call.active()
    assert far.hang_up().status == 200
    call.ended("hangup_remote")


def described(host, *sections):
    """A description whose session level names `host`, with one section per stream."""
    return "\r\n".join(["v=0", f"o=- 1 1 IN IP4 {host}", "s=-", f"c=IN IP4 {host}", "t=0 0", *sections, ""])


def stream(kind, port, formats, profile="RTP/AVP", address=None):
    """One m= section; `address` gives it a c= line of its own."""
    types = " ".join(str(payload_type) for payload_type, _ in formats)
    return "\r\n".join([f"m={kind} {port} {profile} {types}", *([f"c=IN IP4 {address}"] if address else []),
                        *(f"a=rtpmap:{payload_type} {encoding}" for payload_type, encoding in formats)])


def media_lines(answer):
    return [line.strip() for line in re.findall(r"^m=.*$", answer.body, re.MULTILINE)]


VIDEO = [(96, "H264/90000"), (97, "VP8/90000")]


def test_each_offered_stream_is_answered_in_its_place_and_the_audio_we_take_is_where_our_rtp_goes(line, peer):
    with contextlib.closing(RtpSession()) as media, contextlib.closing(RtpSession("127.0.0.2")) as elsewhere:
        # A video phone lists its video first, with an address of its own.
        far = peer.dial("alice", sdp=described(media.host, stream("video", 9000, VIDEO, address="127.0.0.3"),
                                               stream("audio", media.port, [(0, "PCMU/8000")])))
        call = line.incoming().answer()
        answer = far.invite.response(200)
        port = our_port(answer)
        assert media_lines(answer) == ["m=video 0 RTP/AVP 96 97", f"m=audio {port} RTP/AVP 0"]
        media.packets.take(lambda packet: packet.payload_type == 0, "our RTP at the session's address")

        # Two audio streams: the first is for SRTP, which we cannot take; the second has an address of its own.
        for method in ["INVITE", "UPDATE"]:
            offered = described(media.host, stream("audio", media.port, [(0, "PCMU/8000")], "RTP/SAVP"),
                                stream("audio", elsewhere.port, [(0, "PCMU/8000")], address=elsewhere.host),
                                stream("video", 9000, VIDEO))
            moved = far.request(method, SDP, offered).response()
            assert moved.status == 200, method
            assert media_lines(moved) == ["m=audio 0 RTP/SAVP 0", f"m=audio {port} RTP/AVP 0",
                                          "m=video 0 RTP/AVP 96 97"], method
            earlier = set(map(id, elsewhere.packets.all()))
            elsewhere.packets.take(lambda packet, seen=earlier: id(packet) not in seen, f"our RTP after the {method}")

        # Our own offers keep the streams that were refused in their places (RFC 3264 section 8).
        assert call.act("hold", held=True) == (202, "held")
        held = far.expect("INVITE")
        assert media_lines(held) == ["m=audio 0 RTP/SAVP 0", f"m=audio {port} RTP/AVP 0", "m=video 0 RTP/AVP 96 97"]
        assert far.hang_up().status == 200
        call.ended("hangup_remote")


def test_g711_under_a_dynamic_number_is_answered_and_sent_with_that_number(line, peer):
    with contextlib.closing(RtpSession()) as media:
        far = peer.dial("alice", sdp=offer(media, [(98, "PCMU/8000")]))
        call = line.incoming().answer()
        answer = far.invite.response(200)
        port = our_port(answer)
        assert audio_line(answer) == f"m=audio {port} RTP/AVP 98" and "a=rtpmap:98 PCMU/8000" in answer.body
        media.packets.take(lambda packet: packet.payload_type == 98, "PCMU as 98")

        renumbered = far.request("INVITE", SDP, offer(media, [(97, "PCMU/8000")])).response()
        assert audio_line(renumbered) == f"m=audio {port} RTP/AVP 97"
        media.packets.take(lambda packet: packet.payload_type == 97, "PCMU as 97")
        assert far.hang_up().status == 200
        call.ended("hangup_remote")


def test_an_ack_that_answers_our_offer_with_a_new_number_is_followed(line, peer):
    with contextlib.closing(RtpSession()) as media:
        far = peer.dial("alice", sdp=offer(media, opus(96)))
        call = line.incoming().answer()
        far.invite.response(200)
        media.packets.take(lambda packet: packet.payload_type == 96, "Opus as 96")

        far.acknowledges = False
        ours = far.request("INVITE").response(200)
        assert audio_line(ours).startswith(f"m=audio {our_port(ours)} RTP/AVP 96")
        far.peer.repeat_on(ours, far.request("ACK", SDP, offer(media, opus(111)), sequence=ours.sequence))
        media.packets.take(lambda packet: packet.payload_type == 111, "Opus as 111")
        assert far.hang_up().status == 200
        call.ended("hangup_remote")


def test_a_call_without_a_codec_refuses_every_later_offer(line, peer):
    del peer.answers["BYE"]
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.answer(sdp=offer(far.media, [(3, "GSM/8000")]))
    call.ended("failed")
    bye = far.expect("BYE")
    for method in ["INVITE", "UPDATE"]:
        refused = far.request(method, SDP, far.media.sdp()).response()
        assert (refused.status, refused.body) == (488, ""), method
    peer.respond(bye, 200)


def test_an_offer_that_crosses_ours_in_a_2xx_is_refused_and_changes_nothing(line, peer):
    call, far = connect(line, peer)
    far.acknowledges = False
    for method in ["UPDATE", "INVITE"]:
        ours = far.request("INVITE").response(200)
        with contextlib.closing(RtpSession()) as elsewhere:
            crossing = far.request(method, SDP, elsewhere.sdp()).response()
            assert (crossing.status, crossing.body) == (491, ""), method
            far.peer.repeat_on(ours, far.request("ACK", SDP, far.media.answer(ours.body), sequence=ours.sequence))
            earlier = set(map(id, far.media.packets.all()))
            far.media.packets.take(lambda packet, seen=earlier: id(packet) not in seen,
                                   f"our RTP where the ACK's answer put it, after the {method}")
            assert not elsewhere.packets.all(), method
    assert far.hang_up().status == 200
    call.ended("hangup_remote")


def test_an_update_in_the_early_dialog_of_our_call_is_answered(line, peer):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.respond(180)
    # A carrier changes who is calling, or refreshes a session timer, with one that has no body.
    plain = far.request("UPDATE", {"P-Asserted-Identity": "<sip:+15551234@example.com>"}).response()
    assert (plain.status, plain.body) == (200, "")
    # Our INVITE's offer has no answer yet (RFC 3311 section 5.2).
    crossing = far.request("UPDATE", SDP, far.media.sdp()).response()
    assert (crossing.status, crossing.body) == (491, "")
    far.answer()
    call.active()
    far.media.expect_silence(0.1)
    call.hang_up()
    far.expect("BYE")
    call.ended("hangup_local")


def test_a_request_below_the_far_ends_last_cseq_is_refused_and_moves_nothing(line, peer):
    call, far = connect(line, peer)
    assert far.request("UPDATE").response().status == 200
    assert far.request("UPDATE").response().status == 200
    with contextlib.closing(RtpSession()) as elsewhere:
        for method in ["INVITE", "UPDATE"]:
            stale = far.request(method, SDP, elsewhere.sdp(), sequence=1).response()
            assert (stale.status, stale.body) == (500, ""), method
        earlier = set(map(id, far.media.packets.all()))
        far.media.packets.take(lambda packet: id(packet) not in earlier, "our RTP where it was")
        assert not elsewhere.packets.all()
    assert far.hang_up().status == 200
    call.ended("hangup_remote")


def test_audio_at_an_ipv6_address_is_refused_and_never_a_live_call_without_sound(phone, line, peer, private_dns):
    """`private_dns` puts the test in a network of its own, as the address is not on loopback."""
    def at_ipv6(sdp):
        return sdp.replace("c=IN IP4 127.0.0.1", "c=IN IP6 2001:db8::5")

    with contextlib.closing(RtpSession()) as media:
        far = peer.dial("alice", sdp=at_ipv6(media.sdp()))
        assert far.invite.response().status == 488
    assert not [event for event in phone.events.all() if event["kind"] == "incoming_call"]

    call, far = connect(line, peer)
    for method in ["INVITE", "UPDATE"]:
        refused = far.request(method, SDP, at_ipv6(far.media.sdp())).response()
        assert (refused.status, refused.body) == (488, ""), method
    earlier = set(map(id, far.media.packets.all()))
    far.media.packets.take(lambda packet: id(packet) not in earlier, "our RTP where it was")
    call.hang_up()
    far.expect("BYE")
    call.ended("hangup_local")

    call = line.dial(peer.uri())
    far = peer.incoming()
    far.answer(sdp=at_ipv6(far.media.sdp()))
    far.expect("BYE")
    assert call.ended("failed")["error"] == "the answer's audio is at 2001:db8::5, which our IPv4 media cannot reach"
