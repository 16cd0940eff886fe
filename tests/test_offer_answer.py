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

    # Our 2xx has made an offer that only the ACK answers.
    far = peer.dial("alice", {"Content-Type": None}, sdp="", acknowledges=False)
    call = line.incoming()
    with ThreadPoolExecutor(1) as pool:
        answering = pool.submit(call.act, "answer")
        ok = far.invite.response(200)
        crossing = far.request("UPDATE", SDP, far.media.sdp()).response()
        assert (crossing.status, crossing.body) == (491, "")
        far.peer.repeat_on(ok, far.request("ACK", SDP, far.media.answer(ok.body), sequence=ok.sequence))
        assert answering.result() == (202, "answered")
    call.active()
    assert far.hang_up().status == 200
    call.ended("hangup_remote")
