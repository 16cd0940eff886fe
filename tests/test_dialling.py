"""What a dial makes of the answers of providers and phones that bend the rules, against the scripted far end."""

import re
import time

from support.audio import tone
from support.rtp import RATE
from support.sip_call import SDP
from support.sip_message import parameter

SRTP_KEY = "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n"


def test_a_provider_that_wants_a_longer_session_gets_it_once(line, peer):
    call = line.dial(peer.uri())
    peer.incoming().respond(407, {"Proxy-Authenticate": 'Digest realm="127.0.0.1", nonce="n1"'})
    authorized = peer.incoming()
    assert authorized.invite["Session-Expires"] == "1800"
    authorized.respond(422, {"Min-SE": "3600"})
    far = peer.incoming()
    assert (far.invite["Session-Expires"], far.invite["Min-SE"]) == ("3600", "3600")
    assert far.invite["Proxy-Authorization"] == authorized.invite["Proxy-Authorization"]
    far.answer({"Session-Expires": "3600;refresher=uac"})
    call.active()
    call.hang_up()
    call.ended("hangup_local")

    call = line.dial(peer.uri())
    peer.incoming().respond(422, {"Min-SE": "3600"})
    peer.incoming().respond(422, {"Min-SE": "7200"})
    assert call.ended("failed")["error"] == "call rejected: 422 SessionIntervalTooSmall"


def test_answers_that_leave_no_call_to_carry_on_are_acknowledged_and_hung_up(line, peer):
    for answered, to_tag, error in [
        (lambda far: far.answer({"To": far.invite["To"]}), None, "answered 200 OK without a To tag"),
        (lambda far: far.answer(sdp=far.media.sdp().replace("RTP/AVP", "RTP/SAVP") + SRTP_KEY), peer.tag,
         "the answer asks for RTP/SAVP, and we speak plain RTP/AVP only"),
        (lambda far: far.answer({"Contact": None}), peer.tag, "answered 200 OK without a Contact"),
    ]:
        call = line.dial(peer.uri())
        far = peer.incoming()
        answered(far)
        assert parameter(far.expect("BYE")["To"], "tag") == to_tag
        assert call.ended("failed")["error"] == error
        assert not far.media.packets.all(), "RTP went to a peer that had no use for it"


def test_answers_reach_the_call_through_an_alg_that_rewrites_our_via(line, peer):
    call = line.dial(peer.uri())
    far = peer.incoming()
    via = re.sub(r"^SIP/2.0/UDP [^;]+", "SIP/2.0/UDP 127.0.0.2:5070", far.invite["Via"])
    far.respond(180, {"Via": via})
    far.answer({"Via": via})
    call.active()
    call.hang_up()
    far.expect("BYE")
    call.ended("hangup_local")


def test_our_invite_and_our_answers_list_what_we_take(line, peer):
    allow = "INVITE, ACK, CANCEL, BYE, OPTIONS, INFO, NOTIFY, UPDATE"
    call = line.dial(peer.uri())
    far = peer.incoming()
    assert (far.invite["Allow"], far.invite["Supported"]) == (allow, "timer")
    far.answer()
    call.active()
    call.hang_up()
    call.ended("hangup_local")

    far = peer.dial("alice")
    line.incoming().answer()
    ok = far.invite.response(200)
    assert (ok["Allow"], ok["Supported"]) == (allow, "timer")
    assert far.reinvite("sendonly")["Allow"] == allow
    assert far.hang_up().status == 200


def test_a_2xx_without_a_description_is_answered_by_the_one_in_a_provisional_response(line, peer, sound_card):
    sound_card.keep_saying(tone(450))
    call = line.dial(peer.uri())
    far = peer.incoming()
    peer.respond(far.invite, 183, SDP, far.media.answer(far.invite.body))
    far.answer(sdp="")
    call.active()
    far.media.expect_tone(450)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    call.hang_up()
    far.expect("BYE")
    assert call.ended("hangup_local")["codec"] == "pcmu"


def test_a_dial_whose_invite_is_too_long_for_a_datagram_fails_at_once(line, peer):
    # What cannot be sent is not waited for as though it were lost on the way.
    started = time.monotonic()
    call = line.dial(f"sip:{'u' * 70_000}@{peer.address[0]}:{peer.port}")
    row = call.ended("failed")
    assert time.monotonic() - started < 1
    assert row["error"] == "call could not be sent: Message too long"
    call = line.dial(peer.uri())
    peer.incoming().answer()
    call.active()
    call.hang_up()
    call.ended("hangup_local")
