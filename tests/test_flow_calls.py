"""Calls that a flow answers. The daemon has no sound device unless the owner takes part."""

import array
import itertools
import os
import struct
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.audio import Sound, tone
from support.flows import BEEP, Flow, greeting, hangup, menu, message, ring, transfer
from support.line import Line
from support.rtp import RtpSession
from support.waiting import until

HELLO, CHOOSE, LEAVE, BYE, CALLER, OWNER = 300, 600, 800, 1300, 1600, 450
VOICEMAIL = message(tone(LEAVE, 0.3))
ANSWERED = ["incoming_call", "ringing", "call_flow_answered", "call_audio_started", "active"]


def story(call):
    """The call's events, each by what tells it from the others."""

    def told(event):
        match event["kind"]:
            case "call_state_changed" | "call_transfer_progress":
                return event["state"]
            case "call_flow_progress":
                return f"{event['node']}: {event['activity']}"
            case "call_flow_step":
                return (event["node"], *event["step"].values())
            case "call_handoff_ended":
                return "picked up" if event["answered"] else "not picked up"
        return event["kind"]

    return list(map(told, call.events))


def tones_in(sound):
    """Which of the flows' tones it holds, in their order."""
    known = HELLO, CHOOSE, LEAVE, BEEP, BYE, CALLER, OWNER
    heard = (hz for block in sound.blocks() for hz in known if block.is_tone(hz))
    return [hz for hz, _ in itertools.groupby(heard)]


def call_in(line, peer):
    far = peer.dial("alice").connected()
    return line.incoming().active(), far


def assert_unbroken(packets):
    assert len({packet.ssrc for packet in packets}) == 1
    assert not any(packet.marker for packet in packets[1:])
    assert {((b.sequence - a.sequence) % 2**16, (b.timestamp - a.timestamp) % 2**32)
            for a, b in itertools.pairwise(packets)} == {(1, 160)}


@pytest.fixture
def bare_line(daemon, peer):
    """A line of a daemon that has no sound card."""
    line = Line(daemon, peer)
    line.expect_state("registered")
    return line


def test_a_real_phone_is_greeted_presses_a_key_and_leaves_a_message(daemon, kamailio, baresip):
    line = Line(daemon, kamailio)
    line.expect_state("registered")
    Flow(hello=greeting(tone(HELLO, 0.5), then="choose"),
         choose=menu(tone(CHOOSE, 0.3, rate=8000), {"2": "box"}, otherwise="bye", timeout_secs=60),
         box=VOICEMAIL, bye=hangup()).arm(line)
    bob = baresip("bob", says=tone(CALLER))
    bob.dial(line.uri)
    call = line.incoming()
    call.expect("call_flow_progress", activity="menu")
    bob.press("2")
    call.expect("call_flow_progress", activity="taking_message")
    bob.expect_silence(1.3)
    bob.hang_up()

    row = call.ended("hangup_remote")
    assert (row["disposition"], row["flow_id"], row["flow_name"], row["flow_outcome"]) == (
        "answered", Flow.id, Flow.name, "message_left")
    seconds = call.events[-2]["step"]["secs"]
    assert seconds >= 1 and call.events[0]["flow_answering"]
    assert story(call) == [
        *ANSWERED, "hello: speaking", "choose: menu", "box: speaking", "box: taking_message", ("hello", "spoke"),
        ("choose", "menu_choice", "2"), ("box", "spoke"), ("box", "message_recorded", seconds), "ended"]
    prompts, said = call.recording()
    assert tones_in(bob.heard()) == tones_in(prompts) == [HELLO, CHOOSE, LEAVE, BEEP]
    assert bob.heard().seconds_of(HELLO) > 0.4
    assert said.seconds_of(CALLER) > 1


def test_the_flow_ends_the_call_with_one_bye(bare_line, peer):
    def run(flow, keys=""):
        flow.arm(bare_line)
        call, far = call_in(bare_line, peer)
        far.media.press(keys)
        far.expect("BYE")
        outcome = call.ended("hangup_local").get("flow_outcome")
        return outcome, story(call)[len(ANSWERED):-1], tones_in(far.media.heard())

    assert run(Flow(box=message(tone(LEAVE, 0.3), max_secs=1, tone="none"))) == (
        "message_left", ["box: speaking", "box: taking_message", ("box", "spoke"), ("box", "message_recorded", 1)],
        [LEAVE])
    choice = menu(tone(CHOOSE, 0.3), {"1": "bye"}, otherwise="bye", timeout_secs=60)
    assert run(Flow(choose=choice, bye=hangup(tone(BYE, 0.3))), keys="9#") == (
        "hung_up", ["choose: menu", "bye: ending", ("choose", "menu_invalid"), ("bye", "hung_up")], [CHOOSE, BYE])
    # Below 50 Hz a clip's frames hold no sample: it is over as soon as it begins.
    inaudible = Flow(hello=greeting(Sound(array.array("h", [10_000] * 40), rate=40), then="bye"),
                     bye=hangup(tone(BYE, 0.3)))
    assert run(inaudible) == (
        "hung_up", ["hello: speaking", "bye: ending", ("hello", "spoke"), ("bye", "hung_up")], [BYE])

    bare_line.daemon.stop()
    assert sum(message.method == "BYE" and not message.is_repeat for message in peer.received.all()) == 3


def test_a_copy_of_an_invite_that_a_flow_answered_and_ended_at_once_rings_nothing(bare_line, peer):
    Flow(bye=hangup(tone(BYE, 0.1))).arm(bare_line)
    call, far = call_in(bare_line, peer)
    far.expect("BYE")
    call.ended("hangup_local")
    time.sleep(0.2)
    copy = far.invite.request.changed({"Via": peer._new_via()})
    assert peer.begin(copy, far.invite.destination).response().status == 482
    assert [row["id"] for row in bare_line.daemon.get("/calls").json["items"]] == [call.id]


def test_keys_count_from_the_offer_that_brings_telephone_events(bare_line, peer):
    choose = menu(tone(CHOOSE, 0.3), {"1": "bye", "2": "bye"}, otherwise="bye", timeout_secs=60)
    flow = Flow(hello=greeting(tone(HELLO, 3), then="choose"), choose=choose, bye=hangup(tone(BYE, 0.3)))
    flow.arm(bare_line)
    # Without telephone events a menu does not wait.
    for offer_events_later in False, True:
        caller = RtpSession()
        caller.event_type = None
        far = peer.dial("alice", media=caller).connected()
        call = bare_line.incoming().active()
        call.expect("call_flow_progress", node="hello")
        caller.event_type = 101
        # Before the offer that brings them, they are foreign packets.
        caller.press("1")
        until(lambda: not caller.pressing(), "the first key")
        if offer_events_later:
            assert far.reinvite().status == 200
            caller.press("2")
        far.expect("BYE")
        call.ended("hangup_local")
        choice = ("choose", "menu_choice", "2") if offer_events_later else ("choose", "menu_no_input")
        assert story(call)[len(ANSWERED):-1] == [
            "hello: speaking", "choose: menu", "bye: ending", ("hello", "spoke"), choice, ("bye", "hung_up")]


def test_a_real_phone_is_transferred(daemon, kamailio, baresip):
    line = Line(daemon, kamailio)
    line.expect_state("registered")
    bob, sales = baresip("bob"), baresip("sales", says=tone(OWNER), auto_answer=True)
    Flow(sales=transfer(sales.uri)).arm(line)
    bob.dial(line.uri)
    call = line.incoming()
    row = call.ended("transferred_local")
    assert (row["flow_outcome"], row["transfer_target"]) == ("transferred", sales.uri)
    assert story(call) == [
        *ANSWERED, "sales: transferring", ("sales", "transferred", sales.uri), "referred", "completed", "ended"]
    assert sales.expect("CALL_ESTABLISHED")["peeruri"] == bob.uri


def test_a_transfer_that_fails_hangs_up(bare_line, peer):
    Flow(sales=transfer(peer.uri("sales"))).arm(bare_line)
    call, far = call_in(bare_line, peer)
    far.expect("REFER")
    far.notify(486)
    far.expect("BYE")
    call.ended("hangup_local")
    assert story(call)[-3:] == ["referred", "failed", "ended"]

    peer.answers["REFER"] = 603
    call, far = call_in(bare_line, peer)
    far.expect("BYE")
    assert "flow_outcome" not in call.ended("hangup_local")


@pytest.mark.parametrize("owner_is_rung", [True, False])
def test_the_owner_gets_the_call_without_a_break_in_its_stream(line, peer, sound_card, owner_is_rung):
    waiting = ring(no_answer="box") if owner_is_rung else menu(tone(HELLO, 0.3), {"1": "box"}, "box", timeout_secs=60)
    Flow(hello=greeting(tone(HELLO, 0.3), then="wait"), wait=waiting, box=VOICEMAIL).arm(line)
    sound_card.keep_saying(tone(OWNER))
    call, far = call_in(line, peer)
    far.media.keep_saying(tone(CALLER))
    call.expect("call_flow_progress", node="wait")
    assert sound_card.heard().is_silent()

    assert call.act("answer") == (202, "answered")
    far.media.expect_tone(OWNER)
    sound_card.expect_tone(CALLER)
    assert call.act("answer")[0] == 500 and call.act("reject")[0] == 404
    assert call.act("mute", muted=True) == (202, "muted")
    far.media.press("1")
    far.media.expect_silence()
    call.hang_up()
    far.expect("BYE")

    assert call.ended("hangup_local").get("flow_outcome") == ("answered" if owner_is_rung else None)
    picked_up = ["wait: ringing", "call_handoff_ringing", "call_answered", "picked up", ("hello", "spoke"),
                 ("wait", "ring", True)]
    taken_over = ["wait: menu", ("hello", "spoke"), "call_answered"]
    assert story(call) == [
        *ANSWERED, "hello: speaking", *(picked_up if owner_is_rung else taken_over), "call_mute_changed", "ended"]
    assert_unbroken(far.media.packets.all())
    ours, theirs = call.recording()
    assert tones_in(far.media.heard()) == tones_in(ours) == [HELLO, OWNER] and tones_in(theirs) == [CALLER]


def test_a_ring_that_nobody_takes_leads_on(bare_line, peer):
    Flow(first=ring(no_answer="second", timeout_secs=1), second=ring(no_answer="third"), third=ring(no_answer="box"),
         box=VOICEMAIL).arm(bare_line)
    call, far = call_in(bare_line, peer)
    call.expect("call_flow_progress", node="second")
    assert call.act("answer") == (500, "open input device")
    assert call.act("reject") == (202, "rejected")
    call.expect("call_flow_progress", node="third")
    far.hang_up()

    assert "flow_outcome" not in call.ended("hangup_remote")
    rings = [[f"{node}: ringing", "call_handoff_ringing", "not picked up"] for node in ("first", "second", "third")]
    assert story(call) == [*ANSWERED, *sum(rings, []), ("first", "ring", False), ("second", "ring", False), "ended"]
    assert call.act("answer") == (500, f"no pending INVITE for id {call.id}")


def test_a_ring_that_ends_while_the_owners_devices_open_has_moved_on(line, peer, sound_card):
    Flow(wait=ring(no_answer="box", timeout_secs=1), box=VOICEMAIL).arm(line)
    call, far = call_in(line, peer)
    call.expect("call_handoff_ringing")
    with ThreadPoolExecutor(1) as pool, sound_card.frozen():
        answering = pool.submit(call.act, "answer")
        call.expect("call_flow_progress", node="box")
    assert answering.result() == (500, "the ring ended just before pickup — the flow moved on")
    assert call.act("answer") == (202, "answered")
    far.hang_up()
    call.ended("hangup_remote")
    told = story(call)
    assert told[:9] == [*ANSWERED, "wait: ringing", "call_handoff_ringing", "not picked up", "box: speaking"]
    assert told.count("call_answered") == 1 and told[-2:] == ["call_answered", "ended"]


def test_what_is_said_after_the_beep_survives_a_shutdown(bare_line, daemon, peer):
    Flow(box=VOICEMAIL).arm(bare_line)
    call, far = call_in(bare_line, peer)
    until(lambda: BEEP in tones_in(far.media.heard()), "the beep")
    far.media.keep_saying(tone(CALLER))
    far.media.expect_silence(1)
    daemon.stop()
    far.expect("BYE")

    row = daemon.start().get(f"/calls/{call.id}").json
    assert (row["end_reason"], row["flow_outcome"]) == ("hangup_local", "message_left")
    assert call.recording()[1].seconds_of(CALLER) > 0.5


def test_a_flow_that_cannot_run_lets_the_call_ring_through(bare_line, daemon, peer):
    sound = Flow(box=VOICEMAIL)
    for arm, warning in [
        (lambda: sound.bind(bare_line), "line is bound to a flow that isn't cached"),
        (lambda: sound.arm(bare_line, owner="someone"), "bound flow belongs to a different platform account"),
        (lambda: (sound.arm(bare_line) / "box").unlink(), "armed line rang through"),
        (lambda: Flow(box=message("Speak now")).arm(bare_line), "armed line rang through"),
        (lambda: Flow(wait=ring(no_answer="nowhere")).arm(bare_line), "cached flow failed to load"),
    ]:
        arm()
        far = peer.dial("alice")
        call = bare_line.incoming()
        daemon.expect_log(warning)
        assert call.act("reject") == (202, "rejected")
        far.invite.response(486)
        assert "flow_id" not in call.ended("rejected_local")
        assert story(call) == ["incoming_call", "ringing", "call_rejected", "ended"]
        assert not call.events[0].get("flow_answering")


def wav_header(code, bits, rate=8000):
    """One channel, and a data chunk that claims no samples."""
    block = max(bits // 8, 1)
    return b"RIFF" + struct.pack("<I", 36) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, code, 1, rate, rate * block, block, bits) + b"data" + struct.pack("<I", 0)


UNPLAYABLE = {
    "rate": (lambda clip: tone(HELLO, 0.3, rate=500).write(clip), "unsupported sample rate 500 Hz"),
    "coding": (lambda clip: clip.write_bytes(wav_header(code=2, bits=4) + bytes(800)),
               "read WAV: unsupported sample format 2 with 4 bits"),
    "size": (lambda clip: os.truncate(clip, (64 << 20) + 1), "the file is larger than 67108864 bytes"),
    "damage": (lambda clip: clip.write_bytes(clip.read_bytes()[:36]), "read WAV: no data chunk"),
}


@pytest.mark.parametrize("spoil, why", UNPLAYABLE.values(), ids=UNPLAYABLE.keys())
def test_a_greeting_that_cannot_be_played_leaves_the_call_to_the_owner(line, peer, spoil, why):
    daemon = line.daemon
    spoil(Flow(hello=greeting(tone(HELLO, 0.3), then="box"), box=VOICEMAIL).arm(line) / "hello")
    refused = f'decoding cached flow asset "hello": {why}'
    [listed] = daemon.get("/flows").json
    assert listed["status"] == dict(valid=True, errors=[], runnable=True, playable=False, missing_assets=[],
                                    ready=False, unplayable_assets=["hello"])
    assert [asset.get("error") for asset in daemon.get(f"/flows/{Flow.id}").json["assets"]] == [None, refused]
    assert daemon.get(f"{line.path}/flow").json == dict(
        enabled=True, active_flow_id=Flow.id, ready=False, blockers=["flow_unplayable_audio"],
        unplayable_assets=["hello"])
    assert daemon.get(f"/flows/{Flow.id}/assets/hello").said == (422, refused)

    far = peer.dial("alice")
    call = line.incoming()
    daemon.expect_log(f'unplayable_assets=["hello"] err={refused}')
    call.answer()
    far.connected().media.expect_silence(0.1)
    far.hang_up()
    assert "flow_id" not in call.ended("hangup_remote")
    assert story(call) == ["incoming_call", "ringing", "call_answered", "call_audio_started", "active", "ended"]
    assert not call.events[0].get("flow_answering")


def test_a_hold_that_waits_while_the_flow_hangs_up_does_nothing(bare_line, peer):
    Flow(choose=menu(tone(CHOOSE, 0.3), {"1": "bye"}, otherwise="bye", timeout_secs=1), bye=hangup()).arm(bare_line)
    call, far = call_in(bare_line, peer)
    # Our answer to its re-INVITE is never acknowledged, so our own requests wait for the ACK.
    far.acknowledges = False
    far.request("INVITE").response(200)
    with ThreadPoolExecutor(3) as pool:
        holds = [pool.submit(call.act, "hold", held=True) for _ in range(3)]
        far.expect("BYE")
        assert [hold.result() for hold in holds] == [(200, "no-op")] * 3
    call.ended("hangup_local")
    assert "call_hold_changed" not in [event["kind"] for event in call.events]
