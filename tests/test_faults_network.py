"""A network that loses and repeats, a provider that comes and goes, and strangers on every port."""

import contextlib
import dataclasses
from datetime import datetime
import itertools
import random
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.audio import BLOCKS_PER_SECOND, Sound, silence, tone
from support.bad_network import BadNetwork
from support.flows import Flow, hangup, menu
from support.line import Line, connect
from support.rtp import FRAME, PCMU, RATE, Packet, RtpSession, pcmu_frames
from support.sip_call import SDP
from support.sip_message import address_of, new_token
from support.speech import WORDS, speech
from support.waiting import PATIENCE, until

ODD_PIECES = [b"", b"\0", b"\xff\xfe", b"\r\n", b"\r\n\r\n", b'"', b"<", b";", b",", b"%", b"-1", b"9" * 30, b"a" * 3000]


def damaged(sample, chance):
    """The sample with a few pieces replaced, a line missing, or its end cut off; or plain noise."""
    data = bytearray(sample)
    match chance.randrange(6):
        case 0:
            return chance.randbytes(chance.choice([0, 1, 11, 12, 200, 60_000]))
        case 1:
            return sample[:chance.randrange(len(sample))]
        case 2:
            lines = sample.split(b"\r\n")
            del lines[chance.randrange(len(lines))]
            return b"\r\n".join(lines)
    for _ in range(chance.randint(1, 3)):
        start = chance.randrange(len(data))
        data[start:start + chance.randrange(8)] = chance.choice(ODD_PIECES)
    return bytes(data)


def expect_sound_both_ways(far, sound_card):
    sound_card.keep_saying(tone(450))
    far.media.keep_saying(tone(1000, rate=RATE))
    far.media.expect_tone(450)
    sound_card.expect_tone(1000)


def test_calls_connect_and_end_once_although_datagrams_are_lost_and_repeated(phone, peers, kamailio, baresip):
    network = peers.enter_context(contextlib.closing(BadNetwork(kamailio, share=0.2)))
    line = Line(phone, network)
    assert line.created["state"] == "registered"
    bob = baresip("bob")

    def we_hang_up(call, reason="hangup_local"):
        call.hang_up()
        return reason

    def they_hang_up(_call, reason="hangup_remote"):
        bob.hang_up()
        return reason

    def ended(call, reason):
        bob.expect("CALL_CLOSED")
        call.ended(reason)

    for hang_up in [we_hang_up, they_hang_up] * 2:
        bob.dial(line.uri)
        call = line.incoming().answer()
        bob.expect("CALL_ESTABLISHED")
        ended(call, hang_up(call))

        call = line.dial(bob.uri)
        bob.answer()
        assert call.active().act("hold", held=True) == (202, "held")
        ended(call, hang_up(call))

        bob.dial(line.uri)
        call = line.incoming()
        ended(call, hang_up(call) if hang_up is we_hang_up else hang_up(call, "missed"))

        call = line.dial(bob.uri)
        bob.expect("CALL_INCOMING")
        ended(call, hang_up(call, "cancelled_local" if hang_up is we_hang_up else "rejected_remote"))

    assert network.lost.total() > 10 and network.repeated > 10
    assert phone.sql("SELECT direction, count(*) FROM calls GROUP BY 1") == [("inbound", 8), ("outbound", 8)]
    assert [event["kind"] for event in phone.events.all()].count("incoming_call") == 8
    assert [event.get("type") for event in bob.events.all()].count("CALL_INCOMING") == 8


def test_a_line_follows_its_registrar_through_a_restart_and_a_move(private_dns, daemon, kamailio, sip_peer):
    def start_at(host):
        kamailio.host = host
        kamailio.start()
        private_dns.serve({"rig.test": host})

    def expect_to_be_reachable():
        far = sip_peer("bob").register(kamailio).dial(kamailio.uri("alice"))
        call = line.incoming()
        assert call.act("reject") == (202, "rejected")
        far.invite.response(486)
        call.ended("rejected_local")

    def registrations():
        return daemon.get(f"{line.path}/diagnostics").json["register_count"]

    private_dns.serve({"rig.test": kamailio.host})
    line = Line(daemon, kamailio, domain="rig.test", keepalive_secs=1)
    line.expect_state("connecting")
    line.expect_state("registered")

    kamailio.stop()
    start_at(kamailio.host)
    before = registrations()
    until(lambda: registrations() > before, "a keep-alive")
    expect_to_be_reachable()

    kamailio.stop()
    private_dns.serve({})
    line.expect_state("connecting", timeout=2 * PATIENCE)
    daemon.expect_log("will reconnect")
    start_at("127.0.0.2")
    line.expect_state("registered")
    expect_to_be_reachable()


@contextlib.contextmanager
def road_gone(phone, routes, host):
    """The road to the host is gone from the start of the block until 2 s after the daemon's first send there has
    failed."""
    routes.cut(host)
    try:
        yield
        assert "Network is unreachable" in phone.expect_log("transport send failed", timeout=2 * PATIENCE)
        time.sleep(2)
    finally:
        routes.mend(host)


def hold_in_the_gap(phone, routes, line, peer):
    call, far = connect(line, peer)
    with ThreadPoolExecutor(1) as pool:
        with road_gone(phone, routes, peer.address[0]):
            holding = pool.submit(call.act, "hold", held=True)
        assert holding.result() == (202, "held")
    assert "a=sendonly" in far.expect("INVITE").body
    call.expect("call_hold_changed", held=True)
    call.hang_up()
    call.ended("hangup_local")


def refresh_in_the_gap(phone, routes, line, peer):
    # Without "timer" in its Supported, the caller leaves the refreshes to us, at half of the 90 s.
    far = peer.dial("alice", headers={"Session-Expires": "90"})
    call = line.incoming().answer()
    far.connected()
    # The road goes a few seconds before the refresh is due.
    time.sleep(42)
    with road_gone(phone, routes, peer.address[0]):
        pass
    assert far.expect("INVITE")["Session-Expires"]
    assert call.act("mute", muted=True) == (202, "muted")
    call.hang_up()
    call.ended("hangup_local")


def bye_in_the_gap(phone, routes, line, peer):
    call, far = connect(line, peer)
    with road_gone(phone, routes, peer.address[0]):
        call.hang_up()
        call.ended("hangup_local")
    far.expect("BYE")


# RFC 3261 section 17.1: an error of the moment, as a route that is gone gives, loses a request as the network may,
# and its repeats make that good.
@pytest.mark.parametrize("send_in_the_gap", [hold_in_the_gap, refresh_in_the_gap, bye_in_the_gap],
                         ids=["hold", "session refresh", "BYE"])
def test_what_we_send_while_the_road_to_the_far_end_is_gone_arrives_once_it_is_back(
        private_routes, phone, sip_peer, send_in_the_gap):
    peer = sip_peer("bob", host="127.0.0.2")
    # So that no keep-alive of the line's falls in the gap.
    line = Line(phone, peer, register_expires=3600)
    line.expect_state("registered")
    send_in_the_gap(phone, private_routes, line, peer)


def test_garbage_on_the_sip_port_disturbs_no_call(phone, line, peer, sound_card):
    call, far = connect(line, peer)
    ringing = peer.dial("alice")
    ringing_call = line.incoming()
    transactions = [ringing.invite, far.request("INFO", body="Signal=1"), far.request("OPTIONS"),
                    far.request("NOTIFY", {"Event": "refer"}, "SIP/2.0 200 OK"), far.request("UPDATE"),
                    far.request("REFER", {"Refer-To": "<sip:a@b>"})]
    samples = [*(transaction.request for transaction in transactions), ringing.invite.request.sibling("CANCEL"),
               ringing.invite.request.sibling("ACK"), transactions[1].response()]

    chance, port = random.Random(1), address_of(peer.bindings["alice"])
    # It sends from the provider's address, so that its garbage is read as far as it goes.
    with socket.socket(type=socket.SOCK_DGRAM) as stranger:
        for _ in range(80):
            for sample in samples:
                fresh = bytes(sample).replace(sample.branch.encode(), b"z9hG4bK" + new_token().encode())
                stranger.sendto(damaged(fresh, chance), port)
            # Its answer shows that the garbage has been read, and not dropped by a full socket.
            far.request("OPTIONS").response(200)

    expect_sound_both_ways(far, sound_card)
    assert far.hang_up().status == 200
    call.ended("hangup_remote")
    ringing.cancel()
    ringing_call.ended("missed")

    # What was still an INVITE has rung.
    phone.stop()
    [(rung,)] = phone.sql("SELECT count(*) FROM events WHERE kind = 'incoming_call'")
    assert rung > 1 and phone.sql("SELECT count(*) FROM calls WHERE end_reason = 'missed'") == [(rung,)]


def test_garbage_on_the_rtp_port_disturbs_a_call_only_while_it_lasts(line, peer, sound_card):
    call, far = connect(line, peer)
    chance = random.Random(1)
    for _ in range(100):
        for kind in [PCMU, PCMU, far.media.event_type, chance.randrange(128)] * 4:
            packet = bytes(Packet(kind, False, *(chance.getrandbits(32) for _ in range(3)), chance.randbytes(160)))
            far.media.send(damaged(packet, chance))
            # Padding, extensions and contributors that the packet has no room for.
            far.media.send(bytes([0x80 | chance.randrange(64)]) + packet[1:chance.randrange(12, 172)])
        far.request("OPTIONS").response(200)

    expect_sound_both_ways(far, sound_card)
    call.hang_up()
    call.ended("hangup_local")
    assert call.recording()[1].seconds_of(1000)


def send_in_packets(media, sound, size, ahead=False, first_late=0):
    """In packets of `size` samples, in a stream of their own: each as soon as it has been said, or as soon as it
    begins, and the first `first_late` seconds later than that. Gives how long they last."""
    payload = b"".join(pcmu_frames(sound))
    start = time.monotonic()
    for number, at in enumerate(range(0, len(payload), size)):
        late = first_late if number == 0 else 0
        time.sleep(max(0, start + late + (at + (0 if ahead else size)) / RATE - time.monotonic()))
        media.send(Packet(PCMU, number == 0, number, at, 7, payload[at:at + size]))
    return len(payload) / RATE


# Of 200 ms (RFC 3551 section 4.5), and as long as a datagram may be. The first may come later than the network's
# jitter, and the speaker then leaves out of the second no more than the one step by which it is too far ahead.
@pytest.mark.parametrize(("size", "ahead", "first_late", "lost"),
                         [(1600, False, 0, 0), (2036, False, 0, 0), (2036, True, 0, 0), (2036, True, 0.12, 0.02)])
def test_a_long_packet_plays_and_is_recorded_whole(line, peer, sound_card, size, ahead, first_late, lost):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    far.media.sending = False
    start = sound_card.heard().seconds
    said = send_in_packets(far.media, tone(2000, 4 * size / RATE, rate=RATE), size, ahead, first_late)
    sound_card.expect_silence()
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    # The speaker may wait a moment for the next packet, which comes when the last has been played.
    for sound, cut in [(sound_card.heard().after(start), lost), (remote, 0)]:
        assert sound.seconds_of(2000) >= said - cut - 2 / BLOCKS_PER_SECOND
        assert longest_break(sound, 2000) <= 1 / BLOCKS_PER_SECOND


@pytest.mark.parametrize("size", [1600, 2036])
def test_a_long_packet_among_short_ones_plays_whole(line, peer, sound_card, size):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    # It goes on with the far end's stream of 20 ms packets, and is sent once it has been said.
    far.media.sending = False
    start = sound_card.heard().seconds
    time.sleep(size / RATE)
    far.media.send(in_step_with(far.media, payload=b"".join(pcmu_frames(tone(2000, 0.3, rate=RATE)))[:size]))
    sound_card.expect_silence()
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    for sound in [sound_card.heard().after(start), remote]:
        assert sound.seconds_of(2000) >= size / RATE - 2 / BLOCKS_PER_SECOND


def test_a_datagram_longer_than_any_packet_plays_nothing(line, peer, sound_card):
    call, far = connect(line, peer)
    start = sound_card.heard().seconds
    # A whole packet, as far as its header goes, of 2,049 bytes: longer than what the daemon reads at once.
    oversized = b"".join(pcmu_frames(tone(2000, 0.26, rate=RATE)))[:2049 - 12]
    far.media.send(Packet(PCMU, False, 1, 0, 7, oversized))
    # Read after it, from the same socket.
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    call.hang_up()
    call.ended("hangup_local")

    assert not sound_card.heard().after(start).seconds_of(2000)
    assert not call.recording()[1].seconds_of(2000)


def stranger_sending(peers, sound, to, host="127.0.0.3", copying=None):
    """Someone at another address who has learnt where a call's RTP goes; `copying` the SSRC and sequence numbers of
    the far end's media, as one who sees them go by, with timestamps of its own."""
    stranger = peers.enter_context(contextlib.closing(RtpSession(host)))
    stranger.remote = to
    stranger.copying = copying
    stranger.keep_saying(sound)
    stranger.start()
    return stranger


def test_rtp_from_a_stranger_reaches_neither_speaker_nor_recording_nor_recogniser(
        phone, line, peer, peers, sound_card, speech_settings):
    phone.put("/settings/asr", speech_settings).json
    call, far = connect(line, peer)
    start = sound_card.heard().seconds
    stranger_sending(peers, tone(WORDS["high"], rate=RATE), far.media.remote)
    # Again and again: what comes while the recogniser loads is dropped, and a loaded machine may take a while.
    far.media.keep_saying(speech("low mid ."))
    phone.events.expect("transcript_final", call_id=call.id, channel="remote", text="low mid")
    far.media.keep_saying(tone(WORDS["mid"], rate=RATE))
    sound_card.expect_tone(WORDS["mid"], 1)
    call.hang_up()
    call.ended("hangup_local")

    assert not sound_card.heard().after(start).seconds_of(WORDS["high"])
    _, remote = call.recording()
    assert remote.seconds_of(WORDS["mid"]) >= 1 and not remote.seconds_of(WORDS["high"])
    assert phone.log_text.count("dropping RTP that does not come from the far end") == 1


def test_a_far_end_is_heard_from_where_it_sends_until_it_moves(line, peer, peers, sound_card):
    call = line.dial(peer.uri())
    far = peer.incoming()
    # Behind a NAT, its description names an address that it does not send from.
    far.media.take_sdp(far.invite.body)
    far.answer(sdp=far.media.sdp().replace("127.0.0.1", "127.0.0.2"))
    call.active()
    start = sound_card.heard().seconds
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    stranger_sending(peers, tone(2000, rate=RATE), far.media.remote)
    sound_card.expect_tone(1000, 1)

    # It moves, and the old address goes on sending.
    peers.callback(far.media.close)
    far.media = RtpSession("127.0.0.4")
    assert far.reinvite().status == 200
    far.media.keep_saying(tone(700, rate=RATE))
    far.media.start()
    sound_card.expect_tone(700)
    moved = sound_card.heard().seconds
    sound_card.expect_tone(700, 1)
    call.hang_up()
    call.ended("hangup_local")

    heard = sound_card.heard()
    assert not heard.after(start).seconds_of(2000) and not heard.after(moved).seconds_of(1000)


def test_after_a_move_the_far_ends_earlier_address_is_never_heard(phone, line, peer, peers, sound_card):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)

    # It hands the call to a phone behind a NAT, which starts a moment later, and goes on sending, as packets in
    # flight and a slow hand-over do.
    earlier = far.media
    peers.callback(earlier.close)
    far.media = RtpSession("127.0.0.4")
    far.media.described = ("127.0.0.5", far.media.port)
    far.media.keep_saying(tone(700, rate=RATE))
    assert far.reinvite().status == 200
    moved = sound_card.heard().seconds
    until(earlier.hurry(10, 1).is_set, "the earlier address's packets")
    far.media.start()
    sound_card.expect_tone(700, 1)
    call.hang_up()
    call.ended("hangup_local")

    # Of the earlier address, only what was on its way to the speaker before the move: what the pace lets run ahead,
    # and the device's own buffer.
    heard = sound_card.heard().after(moved)
    assert heard.seconds_of(1000) <= 0.2 and not after_first(heard, 700).seconds_of(1000)
    assert first_of(heard, 700) <= 1.5
    _, remote = call.recording()
    assert not after_first(remote, 700).seconds_of(1000)
    assert "taking it from there source=127.0.0.1:" not in phone.log_text


def first_of(sound, hz):
    """In seconds from its start."""
    return next(at for at, block in enumerate(sound.blocks()) if block.is_tone(hz)) / BLOCKS_PER_SECOND


def onset_of(sound, hz):
    """In seconds from its start, to the millisecond: where the first block of the tone begins."""
    size, step = sound.rate // BLOCKS_PER_SECOND, sound.rate // 1000
    start = max(0, round(first_of(sound, hz) * sound.rate) - size)
    return next(at for at in range(start, len(sound.samples) - size + 1, step)
                if Sound(sound.samples[at:at + size], sound.rate).is_tone(hz)) / sound.rate


def after_first(sound, hz):
    """What the sound holds from the first moment of the tone on."""
    return sound.after(first_of(sound, hz))


def test_a_far_end_that_starts_late_takes_its_call_back_from_a_stranger(phone, line, peer, peers, sound_card):
    call = line.dial(peer.uri())
    far = peer.incoming()
    # Silent at first, as with silence suppression, while a stranger sends a stream of its own.
    far.media.sending = False
    far.answer()
    call.active()
    stranger_sending(peers, tone(2000, rate=RATE), far.media.remote)
    sound_card.expect_tone(2000)

    far.media.keep_saying(tone(1000, rate=RATE))
    far.media.sending = True
    sound_card.expect_tone(1000, 1.5)
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    for sound in sound_card.heard(), remote:
        assert after_first(sound, 1000).seconds_of(1000) >= 1.5 and not after_first(sound, 1000).seconds_of(2000)
    assert phone.log_text.count("taking it from there") == 2


def stranger_now_and_then(peers, to, every=0.5, host="127.0.0.3"):
    """One packet each time, in one stream of its own, as someone who probes the port."""
    stopped = threading.Event()
    [payload] = pcmu_frames(tone(2000, 1 / BLOCKS_PER_SECOND, rate=RATE))

    def send():
        with socket.socket(type=socket.SOCK_DGRAM) as stranger:
            stranger.bind((host, 0))
            for sequence in itertools.count():
                stranger.sendto(bytes(Packet(PCMU, False, sequence, sequence * FRAME, 7, payload)), to)
                if stopped.wait(every):
                    return

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    peers.callback(sender.join)
    peers.callback(stopped.set)


def test_a_far_end_behind_a_nat_is_heard_although_a_stranger_sends_now_and_then(
        phone, line, peer, peers, sound_card):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.media.take_sdp(far.invite.body)
    stranger_now_and_then(peers, far.media.remote)
    far.answer(sdp=far.media.sdp().replace("127.0.0.1", "127.0.0.2"))
    call.active()
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000, 1)
    call.hang_up()
    call.ended("hangup_local")

    assert call.recording()[1].seconds_of(1000) >= 1
    assert phone.log_text.count("taking it from there") == 1


def talking_far_end(line, peer, sound_card, behind_nat, headers=None):
    """A call that we dialled, whose far end says 1000 Hz and has been heard. Behind a NAT, its descriptions name its
    private address, which stays the same however its NAT maps it."""
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.media.take_sdp(far.invite.body)
    if behind_nat:
        far.media.described = ("127.0.0.2", far.media.port)
    far.answer(headers)
    call.active()
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000, 1)
    return call, far


def silent_across(far, sound_card, moment):
    """The far end is silent across the moment, as with silence suppression, for longer than any stream takes to be
    learnt, and is heard again after it."""
    far.media.sending = False
    sound_card.expect_silence(0.5)
    moment()
    sound_card.expect_silence(2)
    far.media.sending = True
    sound_card.expect_tone(1000, 0.5)


def test_a_far_end_behind_a_nat_whose_port_changed_is_heard_again_from_its_next_description(
        line, peer, peers, sound_card):
    call, far = talking_far_end(line, peer, sound_card, behind_nat=True)
    start = sound_card.heard().seconds
    refreshed = far.media.sdp()

    def reinvite():
        assert far.reinvite().status == 200

    def refresh():
        assert far.request("INVITE", SDP, refreshed).response().status == 200

    def update():
        assert far.request("UPDATE", SDP, far.media.sdp()).response().status == 200

    def resume():
        assert call.act("hold", held=True) == (202, "held")
        assert call.act("hold", held=False) == (202, "resumed")

    for describe_again in [reinvite, refresh, update, resume]:
        # The NAT drops its binding while the far end is silent, as during a long hold, and maps it anew.
        far.media.sending = False
        sound_card.expect_silence(0.5)
        far.media.rebind()
        describe_again()
        described = sound_card.heard().seconds
        far.media.sending = True
        sound_card.expect_tone(1000, 0.5)
        assert first_of(sound_card.heard().after(described), 1000) <= 0.5

    # Between descriptions, nobody else is heard in its pauses.
    silent_across(far, sound_card, lambda: stranger_sending(peers, tone(2000, rate=RATE), far.media.remote))
    call.hang_up()
    call.ended("hangup_local")
    assert not sound_card.heard().after(start).seconds_of(2000)


@pytest.mark.parametrize("behind_nat", [False, True], ids=["described", "behind a NAT"])
def test_a_far_end_whose_port_changes_mid_call_is_heard_again_at_its_first_packet_from_there(
        phone, line, peer, peers, sound_card, behind_nat):
    call, far = talking_far_end(line, peer, sound_card, behind_nat)
    stranger_sending(peers, tone(2000, rate=RATE), far.media.remote)

    # Its NAT maps it anew with no description, in the middle of a word and in a pause.
    far.media.rebind()
    far.media.say(tone(700, 2, rate=RATE))
    moved = sound_card.heard().seconds
    sound_card.expect_tone(700, 1)
    sound_card.expect_silence(0.5)
    far.media.sending = False
    sound_card.expect_silence(1)
    far.media.rebind()
    far.media.say(tone(600, 2, rate=RATE))
    paused = sound_card.heard().seconds
    far.media.sending = True
    sound_card.expect_tone(600, 1)
    sound_card.expect_silence(0.5)
    call.hang_up()
    call.ended("hangup_local")

    heard = sound_card.heard()
    assert first_of(heard.after(moved), 700) <= 0.5 and first_of(heard.after(paused), 600) <= 0.5
    assert not heard.after(moved).seconds_of(2000)
    _, remote = call.recording()
    assert remote.seconds_of(700) >= 1.5 and remote.seconds_of(600) >= 1.9 and not remote.seconds_of(2000)
    assert phone.log_text.count("following it there") == 1


def in_step_with(media, ahead=0, payload=None):
    """A packet of 2000 Hz, 20 ms unless `payload` is given, that goes on with the stream that the session has sent,
    `ahead` numbers further, and ends where the time that has passed since the end of its latest packet puts it."""
    last, sent = media.last_sent
    payload = payload or pcmu_frames(tone(2000, 1 / BLOCKS_PER_SECOND, rate=RATE))[0]
    timestamp = last.timestamp + len(last.payload) + round((time.monotonic() - sent) * RATE) - len(payload)
    return Packet(PCMU, False, media.next_sequence + ahead, timestamp, media.ssrc, payload)


@pytest.mark.parametrize("behind_nat", [False, True], ids=["described", "behind a NAT"])
def test_one_packet_far_ahead_of_the_far_ends_stream_keeps_it_from_nobody(phone, line, peer, sound_card, behind_nat):
    call, far = talking_far_end(line, peer, sound_card, behind_nat)
    far.media.sending = False
    sound_card.expect_silence(0.5)
    # In its pause a stranger who has seen the stream goes on with it, and is heard while it sends: only SRTP would
    # keep it out. Then it sends one packet 30,000 ahead (RFC 3550 appendix A.1 waits for a second in sequence).
    start = sound_card.heard().seconds
    with socket.socket(type=socket.SOCK_DGRAM) as stranger:
        stranger.bind(("127.0.0.3", 0))
        packet = in_step_with(far.media)
        for ahead in [*range(BLOCKS_PER_SECOND // 2), 30_000]:
            stranger.sendto(bytes(dataclasses.replace(packet, sequence=packet.sequence + ahead)), far.media.remote)
            packet.timestamp += FRAME
            time.sleep(1 / BLOCKS_PER_SECOND)
    sound_card.expect_silence(0.5)
    assert sound_card.heard().after(start).seconds_of(2000) >= 0.4
    far.media.next_sequence += BLOCKS_PER_SECOND
    resumed = sound_card.heard().seconds
    far.media.sending = True
    sound_card.expect_tone(1000, 1)
    # A far end that starts its numbering anew far ahead, with two packets in sequence, goes on at once.
    far.media.next_sequence += 30_000
    jumped = sound_card.heard().seconds
    sound_card.expect_tone(1000, 1)
    call.hang_up()
    call.ended("hangup_local")

    heard = sound_card.heard()
    assert first_of(heard.after(resumed), 1000) <= 0.5
    assert longest_break(heard.after(jumped), 1000) <= 2 / BLOCKS_PER_SECOND
    _, remote = call.recording()
    assert after_first(remote, 2000).seconds_of(1000) >= 1.9


@pytest.mark.parametrize("behind_nat", [False, True], ids=["described", "behind a NAT"])
def test_a_key_held_while_the_nat_moves_leaves_the_far_end_heard(phone, line, peer, sound_card, behind_nat):
    call, far = talking_far_end(line, peer, sound_card, behind_nat)
    # Reported every 20 ms for 2 s, all under the timestamp at which it began; its NAT maps it anew early in it.
    far.media.press("5", seconds=2)
    until(lambda: far.media.reports_left() <= 90, "the key's first reports")
    far.media.rebind()
    until(lambda: not far.media.pressing(), "the key's end")
    start = sound_card.heard().seconds
    said = far.media.say(tone(700, 4, rate=RATE))
    sound_card.expect_tone(700)
    until(said.is_set, "the speech after the key")
    sound_card.expect_silence()
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    for sound in [sound_card.heard().after(start), remote]:
        assert sound.seconds_of(700) >= 3.9


@pytest.mark.parametrize("copies_its_stream", [False, True], ids=["own stream", "copied stream"])
@pytest.mark.parametrize("behind_nat", [False, True], ids=["described", "behind a NAT"])
def test_a_stranger_who_sends_all_call_long_is_heard_after_no_refresh_nor_hold(
        phone, line, peer, peers, sound_card, behind_nat, copies_its_stream):
    # We refresh the session at half its interval, 45 s into the call.
    call, far = talking_far_end(line, peer, sound_card, behind_nat, {"Session-Expires": "90;refresher=uac"})
    start = sound_card.heard().seconds
    stranger_sending(peers, tone(2000, rate=RATE), far.media.remote, copying=far.media if copies_its_stream else None)

    def their_refresh():
        assert far.reinvite().status == 200

    def our_refresh():
        far.expect("INVITE", timeout=60)

    def hold_and_resume():
        assert call.act("hold", held=True) == (202, "held")
        assert call.act("hold", held=False) == (202, "resumed")

    for moment in [their_refresh, our_refresh, hold_and_resume]:
        silent_across(far, sound_card, moment)
    call.hang_up()
    call.ended("hangup_local")

    assert not sound_card.heard().after(start).seconds_of(2000)
    _, remote = call.recording()
    assert not remote.seconds_of(2000)
    assert phone.log_text.count("taking it from there") == (1 if behind_nat else 0)


def longest_break(sound, hz):
    """In seconds, between the first and the last moment of the tone."""
    breaks = "".join("x" if block.is_tone(hz) else "." for block in sound.blocks()).strip(".").split("x")
    return max(map(len, breaks)) / BLOCKS_PER_SECOND


def test_a_burst_of_late_packets_is_recorded_where_it_belongs(phone, line, peer, sound_card):
    sound_card.keep_saying(tone(450))
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.media.keep_saying(tone(1000, rate=RATE))
    answered = time.monotonic()
    far.answer()
    call.active()
    sound_card.expect_tone(1000)
    # Two seconds of them arrive at once, and none is lost.
    until(far.media.hold_up(2 * BLOCKS_PER_SECOND).is_set, "the late packets")
    sound_card.expect_tone(1000)
    call.hang_up()
    call.ended("hangup_local")
    lasted = time.monotonic() - answered

    local, remote = call.recording()
    row = phone.get(f"/calls/{call.id}").json
    # No longer than from the far end's answer to the end, and no shorter than the call itself.
    assert row["duration_ms"] / 1000 - 0.04 <= local.seconds <= lasted
    assert row["recording"]["duration_ms"] == len(local.samples) * 1000 // local.rate
    assert longest_break(local, 450) <= 0.04 and longest_break(remote, 1000) <= 0.04


def test_after_a_spike_the_words_that_come_on_time_are_played_whole(line, peer, sound_card):
    call, far = connect(line, peer)

    def played(spike):
        """How much of the words after a spike the speaker plays. What it says during the spike comes late, and what
        it says after comes on time, for longer than the speaker takes to find a backlog that it does not need."""
        start = sound_card.heard().seconds
        released = far.media.hold_up(max(round(spike * BLOCKS_PER_SECOND), 1))
        far.media.say(tone(500, spike, rate=RATE) + tone(1000, 2.5, rate=RATE))
        until(released.is_set, "the late packets")
        sound_card.expect_tone(1000)
        sound_card.expect_silence()
        return sound_card.heard().after(start).seconds_of(1000)

    # Whole, as this machine plays it without a spike.
    whole = played(0)
    for spike in [0.15, 0.25, 0.4]:
        # Within 50 ms, and a block that holds only part of the tone.
        assert played(spike) >= whole - 0.05 - 1 / BLOCKS_PER_SECOND, spike
    call.hang_up()
    call.ended("hangup_local")


@pytest.mark.parametrize("late", [0.15, 0.3, 0.4])
def test_a_far_end_whose_first_packets_come_late_is_recorded_whole_and_in_its_place(line, peer, sound_card, late):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.media.say(tone(700, 2, rate=RATE) + tone(1000, 3, rate=RATE))
    far.media.hold_up(round(late * BLOCKS_PER_SECOND))
    far.answer()
    call.active()
    sound_card.expect_tone(1000, 2.5)
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    assert remote.seconds_of(700) >= 2 - 2 / BLOCKS_PER_SECOND
    assert abs(first_of(remote, 1000) - first_of(remote, 700) - 2) <= 0.12


def test_a_jitter_that_stays_costs_the_speaker_nothing_for_good(line, peer, sound_card):
    call, far = connect(line, peer)

    def delay_of(hz):
        """Until the speaker plays what the far end says now."""
        start = sound_card.heard().seconds
        far.media.say(tone(hz, 0.5, rate=RATE))
        sound_card.expect_tone(hz)
        sound_card.expect_silence()
        return first_of(sound_card.heard().after(start), hz)

    usual = delay_of(600)
    far.media.delay(0, 0.15)
    sound_card.expect_silence(3)
    start = sound_card.heard().seconds
    far.media.say(tone(1000, 4, rate=RATE))
    sound_card.expect_tone(1000)
    sound_card.expect_silence()
    assert sound_card.heard().after(start).seconds_of(1000) >= 3.9
    far.media.delay(0)
    sound_card.expect_silence(5)
    assert delay_of(600) <= usual + 0.12
    call.hang_up()
    call.ended("hangup_local")


def test_stalls_that_come_again_and_again_cost_the_speaker_a_delay_not_its_sound(line, peer, sound_card):
    call, far = connect(line, peer)

    def delay_of(hz):
        """Until the speaker plays what the far end says now."""
        start = sound_card.heard().seconds
        far.media.say(tone(hz, 0.5, rate=RATE) + tone(1000, 1, rate=RATE))
        sound_card.expect_tone(hz)
        return first_of(sound_card.heard().after(start), hz)

    usual = delay_of(600)
    far.media.keep_saying(tone(1000, rate=RATE))
    start = sound_card.heard().seconds
    # 200 ms stalls with their burst every 1.5 s for two minutes, as on Wi-Fi.
    for _ in range(80):
        until(far.media.hold_up(10, after=65).is_set, "a stall")
    heard = sound_card.heard().after(start)
    assert heard.after(heard.seconds - 60).seconds_of(1000) >= 0.99 * 60
    assert delay_of(700) <= usual + 0.25
    sound_card.expect_silence(5)
    assert delay_of(600) <= usual + 0.12
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    # Nothing was lost on the wire: no hole.
    stalled = after_first(remote, 600)
    stalled = Sound(stalled.samples[:round(first_of(stalled, 700) * stalled.rate)], stalled.rate)
    assert stalled.seconds_of(1000) >= 120 and longest_break(stalled, 1000) <= 1 / BLOCKS_PER_SECOND


def test_a_jitter_of_up_to_300_ms_costs_the_speaker_nothing_after_its_first_seconds(line, peer, sound_card):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    far.media.delay(0, 0.3)
    start = sound_card.heard().seconds
    until(lambda: sound_card.heard().seconds - start >= 40, "40 s of jitter", timeout=40 + PATIENCE)
    heard = sound_card.heard()
    call.hang_up()
    call.ended("hangup_local")

    later = Sound(heard.samples[round((start + 10) * heard.rate):round((start + 40) * heard.rate)], heard.rate)
    assert later.seconds_of(1000) >= 30 - 2 / BLOCKS_PER_SECOND
    # Nothing was lost on the wire: no hole.
    _, remote = call.recording()
    assert longest_break(remote, 1000) <= 1 / BLOCKS_PER_SECOND


@pytest.mark.parametrize("step", [0.15, 0.3])
def test_a_delay_step_in_mid_speech_is_taken_up_by_the_next_pause(phone, line, peer, sound_card, step):
    call, far = connect(line, peer)
    far.media.say(tone(700, 2, rate=RATE))
    sound_card.expect_tone(700, 0.5)
    far.media.delay(step)
    sound_card.expect_silence()
    far.media.sending = False
    sound_card.expect_silence(1)
    far.media.sending = True
    remote = expect_sides_in_step(phone, call, far, sound_card, late=step)
    assert longest_break(remote, 700) == 0 and remote.seconds_of(700) >= 2 - 2 / BLOCKS_PER_SECOND


def test_a_backlog_whose_first_packet_comes_alone_is_recorded_whole_and_in_its_place(line, peer, sound_card):
    call, far = connect(line, peer)
    # Its second second is held up: after 300 ms its first packet comes alone, and the rest 200 ms later.
    released = far.media.hold_up(25, after=BLOCKS_PER_SECOND, alone_for=10)
    far.media.say(tone(700, rate=RATE) + tone(1000, rate=RATE) + tone(600, rate=RATE))
    until(released.is_set, "the late packets")
    sound_card.expect_tone(600)
    call.hang_up()
    call.ended("hangup_local")

    _, remote = call.recording()
    said = first_of(remote, 700)
    assert abs(first_of(remote, 1000) - said - 1) <= 0.04 and abs(first_of(remote, 600) - said - 2) <= 0.04
    assert after_first(remote, 1000).seconds_of(1000) >= 1 - 2 / BLOCKS_PER_SECOND


def test_a_stranger_is_heard_neither_in_the_far_ends_pauses_nor_while_it_holds(phone, line, peer, peers, sound_card):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    start = sound_card.heard().seconds
    stranger_sending(peers, tone(2000, rate=RATE), far.media.remote)
    # It falls silent, as with voice activity detection, for longer than any stream takes to be learnt.
    far.media.sending = False
    sound_card.expect_silence(2)
    far.media.sending = True
    sound_card.expect_tone(1000)
    # It holds with "inactive", and sends all the same.
    assert far.reinvite("inactive").status == 200
    sound_card.expect_silence(2)
    assert far.reinvite().status == 200
    sound_card.expect_tone(1000, 1)
    call.hang_up()
    call.ended("hangup_local")

    assert not sound_card.heard().after(start).seconds_of(2000)
    _, remote = call.recording()
    assert remote.seconds_of(1000) >= 1.4 and not remote.seconds_of(2000)
    assert phone.log_text.count("taking it from there") == 0


def menu_steps(call):
    return [tuple(event["step"].values()) for event in call.events
            if event["kind"] == "call_flow_step" and event["node"] == "choose"]


@pytest.mark.parametrize("refreshes", [False, True], ids=["silent", "silent across its refresh"])
def test_a_stranger_never_chooses_in_a_flows_menu_while_the_caller_is_silent(line, peer, peers, refreshes):
    Flow(choose=menu(tone(600, 0.3), {"1": "bye", "2": "bye"}, otherwise="bye", timeout_secs=60),
         bye=hangup()).arm(line)
    far = peer.dial("alice").connected()
    call = line.incoming().active()
    call.expect("call_flow_progress", node="choose")
    far.media.sending = False
    stranger = stranger_sending(peers, tone(2000, rate=RATE), far.media.remote)
    if refreshes:
        assert far.reinvite().status == 200
    # For longer than any stream takes to be learnt.
    until(stranger.hurry(75, 1).is_set, "the stranger's stream")
    stranger.press("1")
    until(lambda: not stranger.pressing(), "the stranger's key")
    far.media.sending = True
    far.media.press("2")
    far.expect("BYE")
    call.ended("hangup_local")

    assert menu_steps(call) == [("menu_choice", "2")]


def test_a_far_end_behind_a_nat_keeps_its_call_against_a_strangers_stream_and_trickle(
        phone, line, peer, peers, sound_card):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.media.take_sdp(far.invite.body)
    far.answer(sdp=far.media.sdp().replace("127.0.0.1", "127.0.0.2"))
    call.active()
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    start = sound_card.heard().seconds
    far.media.sending = False
    stranger = stranger_sending(peers, tone(2000, rate=RATE), far.media.remote)
    sound_card.expect_silence(2)
    stranger.stop()
    stranger_now_and_then(peers, far.media.remote, every=0.9)
    far.media.sending = True
    sound_card.expect_tone(1000, 4)
    call.hang_up()
    call.ended("hangup_local")

    assert not sound_card.heard().after(start).seconds_of(2000)
    _, remote = call.recording()
    assert after_first(remote, 1000).seconds_of(1000) >= 4.2 and not remote.seconds_of(2000)
    assert phone.log_text.count("taking it from there") == 1
    assert phone.log_text.count("dropping RTP that does not come from the far end") == 1


def expect_sides_in_step(phone, call, far, sound_card, word=0.3, late=0):
    """Each side says a marker at the same moment; they are recorded together, the far end's `late` by as much as
    its packets come late, the far end's whole, and the file lasts as long as the call: from the moment that it
    connected, which its `duration_ms` counts from the end of the opening of our devices."""
    speaker, far_end = sound_card.heard().seconds, far.media.heard().seconds
    said = far.media.say(tone(1000, word, rate=RATE))
    sound_card.say(tone(450, 0.3))
    until(lambda: sound_card.heard().after(speaker).seconds_of(1000) >= 0.1, "their marker on our speaker")
    until(lambda: far.media.heard().after(far_end).seconds_of(450) >= 0.2, "our marker at the far end")
    until(said.is_set, "the end of their marker")
    # Played, and so received.
    sound_card.expect_silence(0.2)
    call.hang_up()
    call.ended("hangup_local")
    local, remote = call.recording()
    assert abs(first_of(remote, 1000) - first_of(local, 450) - late) <= 0.15
    assert longest_break(remote, 1000) == 0 and remote.seconds_of(1000) >= word - 2 / BLOCKS_PER_SECOND
    row = phone.get(f"/calls/{call.id}").json
    connected = datetime.fromisoformat(row["end_at"]).timestamp() - far.acknowledged_at
    assert abs(local.seconds - connected) <= 0.2
    return remote


@pytest.mark.parametrize("ringing", [2, 6])
def test_what_the_far_end_sends_while_it_rings_is_neither_played_nor_recorded(
        phone, line, peer, sound_card, ringing):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.respond(180)
    # A carrier's ringback, as early media.
    far.media.take_sdp(far.invite.body)
    far.media.keep_saying(tone(425, rate=RATE))
    far.media.start()
    time.sleep(ringing)
    far.media.say(silence(0))
    far.answer()
    call.active()
    answered = sound_card.heard().seconds
    sound_card.expect_silence(1)
    assert not sound_card.heard().after(answered).seconds_of(425)
    assert not expect_sides_in_step(phone, call, far, sound_card).seconds_of(425)


# A burst ten times as fast, and a clock 1 % or 3 % fast or slow, for 5 s and 20 s of sound.
@pytest.mark.parametrize("hurried", [(250, 10), (1000, 1.01), (1000, 0.99), (1000, 1.03), (1000, 0.97)])
def test_a_far_end_whose_pace_is_not_real_time_is_recorded_in_step(phone, line, peer, sound_card, hurried):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(700, rate=RATE))
    sound_card.expect_tone(700)
    until(far.media.hurry(*hurried).is_set, "the hurried packets", timeout=PATIENCE)
    expect_sides_in_step(phone, call, far, sound_card)


# Its timestamps go on over the pause, or stop and take up again where they stopped.
@pytest.mark.parametrize("counts_pauses", [True, False])
def test_a_far_end_that_pauses_for_long_is_recorded_in_step(phone, line, peer, sound_card, counts_pauses):
    call, far = connect(line, peer)
    far.media.counts_pauses = counts_pauses
    far.media.keep_saying(tone(700, rate=RATE))
    sound_card.expect_tone(700)
    far.media.sending = False
    sound_card.expect_silence(10)
    far.media.sending = True
    sound_card.expect_tone(700)
    expect_sides_in_step(phone, call, far, sound_card)


# Its pauses take up what its clock has lost over the words before.
@pytest.mark.parametrize("pace", [0.99, 0.97])
@pytest.mark.parametrize("pause", [4, 20])
def test_a_slow_far_end_that_pauses_is_recorded_whole_and_in_step(phone, line, peer, sound_card, pace, pause):
    call, far = connect(line, peer)
    far.media.hurry(10**6, pace)
    until(far.media.say(tone(700, 2, rate=RATE)).is_set, "the first word")
    far.media.sending = False
    sound_card.expect_silence(pause)
    far.media.sending = True
    remote = expect_sides_in_step(phone, call, far, sound_card, word=2)
    assert longest_break(remote, 700) == 0 and remote.seconds_of(700) >= 2 - 2 / BLOCKS_PER_SECOND


@pytest.mark.parametrize("stall", [0.4, 1])
@pytest.mark.parametrize("pace", [0.97, 1.03])
def test_a_far_end_whose_clock_drifts_keeps_its_words_and_its_delay_after_a_stall(line, peer, sound_card, pace, stall):
    call, far = connect(line, peer)
    far.media.hurry(10**6, pace)
    far.media.keep_saying(tone(1000, rate=RATE))
    start = sound_card.heard().seconds
    until(lambda: sound_card.heard().seconds - start >= 90, "90 s without a pause", timeout=90 + PATIENCE)

    def word_after_a_second():
        """How long after the far end says it the speaker plays its next word, and how much of it."""
        mark = sound_card.heard().seconds
        said = far.media.say(tone(1000, 1, rate=RATE) + tone(500, 1, rate=RATE))
        sound_card.expect_tone(500)
        until(said.is_set, "the word")
        sound_card.expect_silence(0.2)
        heard = sound_card.heard().after(mark)
        return onset_of(heard, 500) - 1 / pace, heard.seconds_of(500)

    before, _ = word_after_a_second()
    until(far.media.hold_up(round(stall * BLOCKS_PER_SECOND)).is_set, "the stalled packets")
    after, played = word_after_a_second()
    call.hang_up()
    call.ended("hangup_local")
    # A far end that runs fast says its second in less than ours, and a speaker that keeps its delay plays that much.
    assert played >= 0.95 / max(pace, 1) and round(abs(after - before), 3) <= 0.04


def test_garbage_on_the_http_port_disturbs_no_call(phone, line, peer, sound_card):
    call, far = connect(line, peer)
    head = f"Host: {phone.bind}\r\nAuthorization: Bearer {phone.token}\r\nContent-Type: application/json\r\n"
    samples = [text.encode() for text in (
        f"GET /calls?limit=5&account_id={line.id} HTTP/1.1\r\n{head}\r\n",
        f'POST /calls/{call.id}/mute HTTP/1.1\r\n{head}Content-Length: 15\r\n\r\n{{"muted":false}}',
        f'POST /calls/dial HTTP/1.1\r\n{head}Transfer-Encoding: chunked\r\n\r\n8\r\n{{"to":1}}\r\n0\r\n\r\n')]

    def client():
        return socket.create_connection(("127.0.0.1", phone.port), PATIENCE)

    chance = random.Random(1)
    with contextlib.ExitStack() as silent:
        for _ in range(50):
            silent.enter_context(client()).sendall(samples[1][:chance.randrange(len(samples[1]))])
        for sample in samples * 100:
            with client() as stranger, contextlib.suppress(ConnectionError):
                stranger.sendall(damaged(sample, chance))
                with contextlib.suppress(OSError):
                    stranger.shutdown(socket.SHUT_WR)
                assert not stranger.makefile("rb").read().startswith(b"HTTP/1.1 500")

        expect_sound_both_ways(far, sound_card)
        call.hang_up()
        call.ended("hangup_local")
        phone.stop()


def test_an_events_client_that_never_reads_holds_up_nobody(daemon, peer):
    def deaf_client():
        client = socket.socket()
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
        client.connect(("127.0.0.1", daemon.port))
        client.sendall(f"GET /events HTTP/1.1\r\nHost: {daemon.bind}\r\n"
                       f"Authorization: Bearer {daemon.token}\r\n\r\n".encode())
        assert client.recv(12) == b"HTTP/1.1 200"
        return client

    line = Line(daemon, peer)
    with deaf_client(), deaf_client() as late_reader:
        # Twice what Linux buffers for one connection. A caller's name is kept in a few hundred bytes, but what the
        # user dials is kept whole, as long as its INVITE still fits in a datagram.
        for _ in range(320):
            call = line.dial(f"sip:{'x' * 25_000}@{peer.address[0]}:{peer.port}")
            call.hang_up()
        call.ended("cancelled_local")
        assert "lagged" not in daemon.log_text

        # It was stuck, has lost the events in between, and goes on with the latest.
        late_reader.settimeout(PATIENCE)
        assert any(call.id.encode() in text for text in late_reader.makefile("rb"))
        daemon.expect_log("SSE subscriber lagged")
        daemon.stop()
