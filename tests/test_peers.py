"""The peers against each other, without the daemon. When these fail, the machine is at fault and not the daemon."""

import contextlib
import socket
import time

import pytest

from support.audio import Sound, tone
from support.program import Program
from support.rtp import direction_of


@pytest.mark.parametrize("codec, rate", [("pcma", 8000), ("opus", 48000)])
def test_phones_hear_each_other_and_follow_a_transfer(baresip, codec, rate):
    ann = baresip("ann", codec=codec, says=tone(450))
    bob = baresip("bob", codec=codec, says=tone(1000))
    cyd = baresip("cyd", codec=codec, auto_answer=True)
    ann.dial(bob.uri)
    bob.answer()
    ann.expect_tone(1000)
    bob.expect_tone(450)
    assert bob.heard().rate == rate
    assert bob.heard().seconds_of(1000) == 0

    ann.transfer(cyd.uri)
    cyd.expect_tone(1000)
    ann.expect("CALL_CLOSED")


def test_scripted_peer_calls_a_phone_through_the_proxy(kamailio, baresip, sip_peer):
    phone = baresip("bob", says=tone(1000))
    peer = sip_peer().register(kamailio)

    refused = peer.dial(phone.uri)
    phone.reject()
    refused.invite.response(486)

    call = peer.dial(phone.uri)
    call.invite.response(180)
    phone.answer()
    call.connected().media.keep_saying(tone(450))
    phone.expect_tone(450)
    call.media.expect_tone(1000)
    call.media.press("11#")
    phone.expect_keys("11#")
    phone.press("2*")
    call.media.expect_keys("2*")

    for act, direction in (phone.hold, "sendonly"), (phone.resume, "sendrecv"):
        act()
        assert direction_of(call.expect("INVITE").body) == direction
        call.expect("ACK")
    assert direction_of(call.reinvite("sendonly").body) == "recvonly"
    assert call.hang_up().status == 200


def test_scripted_peer_is_a_phones_registrar_and_takes_its_calls(baresip, sip_peer):
    peer = sip_peer()
    phone = baresip("bob", provider=peer)

    cancelled = peer.dial("bob")
    cancelled.invite.response(180)
    cancelled.cancel().response(200)
    cancelled.invite.response(487)
    phone.expect("CALL_CLOSED")

    phone.dial(peer.uri())
    peer.incoming().respond(180)
    phone.expect("CALL_RINGING")
    phone.hang_up()
    peer.expect("CANCEL")
    peer.expect("ACK")

    phone.dial(peer.uri())
    call = peer.incoming().answer()
    phone.expect_silence()
    phone.transfer("sip:elsewhere@127.0.0.1")
    assert "elsewhere" in call.expect("REFER")["Refer-To"]
    assert call.notify(200).status == 200
    call.expect("BYE")


def test_restarted_proxy_has_forgotten_its_phones(kamailio, sip_peer):
    ann, bob = (sip_peer(user).register(kamailio) for user in ("ann", "bob"))
    outgoing = ann.dial(kamailio.uri("bob"))
    incoming = bob.incoming().answer()
    outgoing.connected().media.press("5")
    incoming.media.expect_keys("5")
    assert incoming.hang_up().status == 200

    kamailio.stop()
    kamailio.start(qop=False)
    ann.dial(kamailio.uri("bob")).invite.response(404)


def test_sound_card_carries_a_voice_and_can_be_plugged_in_again(peers, sound_card, tmp_path):
    for hz in 450, 1000:
        sound_card.expect_silence(0.1)
        sound_card.keep_saying(tone(hz))
        echo = Program("sox", "-q", "-r48000", "-c1", "-b16", "-talsa", "default", "-talsa", "default",
                       env=sound_card.env)
        peers.callback(echo.kill)
        sound_card.expect_tone(hz)
        assert Sound.read(sound_card.heard().write(tmp_path / "heard.wav")).seconds_of(hz) >= 0.2
        sound_card.unplug()
        echo.kill()
        sound_card.plug_in()


@pytest.mark.parametrize("address", ["127.0.0.7"])
def test_private_dns_stands_behind_the_system_resolver(private_dns, address):
    private_dns.serve({"proxy.example.test": address}, srv=[("_sip._udp.example.test", "proxy.example.test", 5060)])
    assert socket.gethostbyname("proxy.example.test") == address
    private_dns.serve({})
    with pytest.raises(socket.gaierror):
        socket.gethostbyname("proxy.example.test")


def test_private_dns_answers_late_or_never_as_told(private_dns):
    private_dns.serve({"proxy.example.test": "127.0.0.7", "slow.example.test": "127.0.0.8"}, unanswered=["down.test"],
                      late={"slow.example.test": 0.5})

    def answer(name):
        """The address that the name server itself gives within two seconds, and when."""
        labels = b"".join(bytes([len(label)]) + label.encode() for label in name.split("."))
        with socket.socket(type=socket.SOCK_DGRAM) as client:
            client.settimeout(2)
            began = time.monotonic()
            client.sendto(b"\0\1\1\0\0\1\0\0\0\0\0\0" + labels + b"\0\0\1\0\1", ("127.0.0.1", 53))
            with contextlib.suppress(TimeoutError):
                reply = client.recv(512)
                return socket.inet_ntoa(reply[-4:]), time.monotonic() - began
        return None, None

    address, seconds = answer("proxy.example.test")
    assert address == "127.0.0.7" and seconds < 0.5
    address, seconds = answer("slow.example.test")
    assert address == "127.0.0.8" and 0.5 <= seconds < 1.5
    assert answer("proxy.down.test") == (None, None)
