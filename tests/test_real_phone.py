"""Whole calls with a real phone, through a real provider."""

import pytest

from support.audio import tone
from support.line import Line
from support.speech import speech
from support.waiting import until

OURS, THEIRS, THIRD = 450, 1000, 700


@pytest.fixture
def line(phone, kamailio, sound_card):
    sound_card.keep_saying(tone(OURS))
    line = Line(phone, kamailio)
    assert line.created["state"] == "registered"
    return line


@pytest.mark.parametrize("codec", ["pcmu", "pcma", "opus"])
@pytest.mark.parametrize("direction", ["inbound", "outbound"])
def test_a_call_carries_sound_and_keys_and_is_recorded(line, baresip, sound_card, codec, direction):
    bob = baresip("bob", codec=codec, says=tone(THEIRS))
    if direction == "inbound":
        bob.dial(line.uri)
        call = line.incoming().answer()
    else:
        call = line.dial(bob.uri)
        bob.answer()
        call.active()
    sound_card.expect_tone(THEIRS, 0.5)
    bob.expect_tone(OURS, 0.5)

    for key in "11#":
        assert call.act("dtmf", digit=key) == (204, "")
    bob.expect_keys("11#")

    if direction == "inbound":
        call.hang_up()
        bob.expect("CALL_CLOSED")
    else:
        bob.hang_up()
    row = call.ended("hangup_local" if direction == "inbound" else "hangup_remote")
    assert (row["direction"], row["codec"], row["disposition"]) == (direction, codec, "answered")
    local, remote = call.recording()
    assert local.seconds_of(OURS) >= 0.4 and not local.seconds_of(THEIRS)
    assert remote.seconds_of(THEIRS) >= 0.4 and not remote.seconds_of(OURS)


def test_mute_and_hold_from_both_ends(line, baresip, sound_card):
    bob = baresip("bob", says=tone(THEIRS), auto_answer=True)
    call = line.dial(bob.uri).active()

    assert call.act("mute", muted=True) == (202, "muted")
    bob.expect_silence()
    sound_card.expect_tone(THEIRS)
    assert call.act("mute", muted=False) == (202, "unmuted")
    bob.expect_tone(OURS)

    assert call.act("hold", held=True) == (202, "held")
    call.expect("call_hold_changed", held=True)
    sound_card.expect_silence()
    assert call.act("hold", held=False) == (202, "resumed")
    sound_card.expect_tone(THEIRS)

    bob.hold()
    sound_card.expect_silence()
    bob.resume()
    sound_card.expect_tone(THEIRS)


def test_reject_and_cancel_in_both_directions(line, baresip):
    bob = baresip("bob")
    call = line.dial(bob.uri)
    bob.reject()
    assert call.ended("rejected_remote")["disposition"] == "rejected"
    bob.expect("CALL_CLOSED")

    call = line.dial(bob.uri)
    bob.expect("CALL_INCOMING")
    call.hang_up()
    assert "error" not in call.ended("cancelled_local")
    bob.expect("CALL_CLOSED")

    bob.dial(line.uri)
    call = line.incoming()
    assert call.act("reject") == (202, "rejected")
    call.expect("call_rejected", status=486)
    call.ended("rejected_local")
    assert "486" in bob.expect("CALL_CLOSED")["param"]

    bob.dial(line.uri)
    call = line.incoming()
    bob.expect("CALL_RINGING")
    bob.hang_up()
    assert call.ended("missed")["party"] == bob.uri


def test_blind_transfer_connects_the_two_phones(line, baresip):
    bob = baresip("bob", says=tone(THEIRS), auto_answer=True)
    carol = baresip("carol", says=tone(THIRD), auto_answer=True)
    call = line.dial(bob.uri).active()
    assert call.act("transfer", to=carol.uri, mode="blind") == (202, "transferring")
    call.expect("call_transfer_progress", state="referred", target=carol.uri)
    call.expect("call_transfer_progress", state="completed", target=carol.uri)
    assert call.ended("transferred_local")["transfer_target"] == carol.uri
    carol.expect_tone(THEIRS)


def test_both_sides_are_transcribed(phone, line, baresip, sound_card, speech_settings):
    phone.put("/settings/asr", speech_settings).json
    sound_card.keep_saying(speech("low mid ."))
    bob = baresip("bob", says=speech("high mid ."), auto_answer=True)
    call = line.dial(bob.uri).active()
    said = {("local", "low mid"), ("remote", "high mid")}
    for channel, text in said:
        phone.events.expect("transcript_final", call_id=call.id, channel=channel, text=text)
    call.hang_up()
    call.ended("hangup_local")
    stored = phone.get(f"/calls/{call.id}/transcript").json
    assert said <= {(segment["channel"], segment["text"]) for segment in stored}



def test_a_call_forked_to_two_phones_stays_with_one_and_closes_the_other(line, baresip, sound_card):
    # Both register as bob, so the provider rings both, and both answer at once.
    desk = baresip("bob", says=tone(THEIRS), auto_answer=True)
    mobile = baresip("bob", says=tone(THIRD), auto_answer=True)
    call = line.dial(desk.uri).active()

    def closed():
        return [phone for phone in (desk, mobile) if any(e.get("type") == "CALL_CLOSED" for e in phone.events.all())]

    # Promptly: left unacknowledged, the second phone would hold its answer for 32 s.
    (other,) = until(closed, "the second answer to be ended", timeout=10)
    kept = mobile if other is desk else desk
    sound_card.expect_tone(THEIRS if kept is desk else THIRD)
    kept.expect_tone(OURS)
    call.hang_up()
    kept.expect("CALL_CLOSED")
    call.ended("hangup_local")
