"""Call control against a scripted far end: every way a call ends, and what a real phone cannot be made to do."""

import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import unquote

import pytest

from support.audio import tone
from support.client import McpClient
from support.line import Call, Line, connect
from support.rtp import RATE
from support.sip_call import SDP
from support.tables import BAD_ID, BAD_JSON, BAD_SHAPE, NOT_JSON, check, unreadable
from support.waiting import PATIENCE, until


def test_an_inbound_call_from_ring_to_history(phone, line, peer):
    far = peer.dial("alice", {"From": f'"Bob B" <{peer.uri()}>;tag=1'})
    far.invite.response(180)
    call = line.incoming()
    assert f'"party":"Bob B <{peer.uri()}>","state":"ringing"' in phone.get("/calls/live").text
    assert call.act("mute", muted=True) == (200, "no-op")

    call.answer()
    far.connected()
    assert call.act("answer") == (500, f"no pending INVITE for id {call.id}")
    assert call.act("reject") == (404, f"no pending INVITE for id {call.id}")
    assert phone.post("/platform/sign-in/start", {}).said == (409, "a call is in progress")
    assert phone.delete("/platform/session").said == (409, "a call is in progress")

    far.media.expect_silence(0.1)
    far.hang_up()
    call.ended("hangup_remote")
    assert [event["kind"] for event in call.events] == [
        "incoming_call", "call_state_changed", "call_answered", "call_audio_started", *["call_state_changed"] * 2]
    phone.events.expect("data_changed", entity="recordings")
    assert call.act("hangup") == (200, "no-op")
    assert phone.shared_files() == []


def test_a_call_that_ends_while_our_devices_open_was_answered(line, peer, sound_card):
    def the_far_end_hangs_up(call, far):
        assert far.hang_up().status == 200

    def we_hang_up(call, far):
        call.hang_up()
        far.expect("BYE")

    def answered_row(call, reason):
        row = call.ended(reason)
        assert (row["disposition"], row["codec"], "recording" in row) == ("answered", "pcmu", False), reason
        assert row["ring_at"] < row["answer_at"] <= row["end_at"] and row["duration_ms"] >= 0, reason

    for hang_up, reason in [(the_far_end_hangs_up, "hangup_remote"), (we_hang_up, "hangup_local")]:
        far = peer.dial("alice")
        call = line.incoming()
        with ThreadPoolExecutor(1) as pool, sound_card.frozen():
            answering = pool.submit(call.act, "answer")
            far.invite.response(200)
            hang_up(call, far)
            answered_row(call, reason)
            assert answering.result() == (202, "answered"), reason

        call = line.dial(peer.uri())
        far = peer.incoming()
        with sound_card.frozen():
            far.answer()
            hang_up(call, far)
            answered_row(call, reason)


def test_a_dials_final_status_decides_its_end(line, peer):
    for status, reason in [(486, "rejected_remote"), (600, "rejected_remote"), (603, "rejected_remote"),
                           (408, "missed"), (480, "missed"), (487, "missed"), (404, "failed"), (401, "failed")]:
        call = line.dial("+1 (415) 555-0100")
        far = peer.incoming()
        assert far.invite.uri == "sip:+14155550100@127.0.0.1"
        far.respond(status)
        assert call.ended(reason)["error"], status


def test_bad_requests_touch_no_call(phone, line):
    assert phone.post("/calls/dial", {"to": "", "account_id": str(uuid.uuid4())}).said == (
        404, "no running account with that id — connect it first")
    assert phone.post("/calls/dial", {"to": " ", "account_id": line.id}).said == (400, "destination is empty")
    nobody = Call(phone, str(uuid.uuid4()))
    for action, body, expected in [
        ("hold", {"held": True}, (200, "no-op")),
        ("dtmf", {"digit": "1"}, (404, "call is not active")),
        ("dtmf", {"digit": "12"}, (400, "digit must be a single character")),
        ("dtmf", {"digit": "é"}, (400, "digit must be one of 0-9, *, #, A-D")),
        ("transfer", {"to": "100", "mode": "blind"}, (200, "no-op")),
        ("transfer", {"to": "", "mode": "attended"}, (400, "attended transfer requires `with`")),
        ("transfer", {"to": "", "mode": "attended", "with": nobody.id},
         (400, "attended transfer `with` must be another call")),
    ]:
        assert nobody.act(action, **body) == expected
    assert not [event for event in phone.events.all() if "call" in event["kind"]]


def test_a_body_that_does_not_fit_touches_no_call(phone, line, peer):
    call, _ = connect(line, peer)
    seen = len(phone.events.all())
    at = f"POST /calls/{call.id}"
    check(phone, [
        ("POST /calls/dial", {"to": "100"}, 422, BAD_SHAPE + "missing field `account_id`"),
        ("POST /calls/dial", {"to": "100", "account_id": "alice"}, 422, BAD_SHAPE),
        ("POST /calls/dial", {"to": 100, "account_id": line.id}, 422, BAD_SHAPE + "invalid type"),
        ("POST /calls/dial", f'{{"to":"100","to":"101","account_id":"{line.id}"}}'.encode(), 422,
         BAD_SHAPE + "duplicate field `to`"),
        ("POST /calls/dial", b'{"to":"100",', 400, BAD_JSON),
        ("POST /calls/dial", 415, NOT_JSON),
        (f"{at}/mute", {}, 422, BAD_SHAPE + "missing field `muted`"),
        (f"{at}/hold", {"held": "yes"}, 422, BAD_SHAPE + "invalid type"),
        (f"{at}/dtmf", {"key": "1"}, 422, BAD_SHAPE + "missing field `digit`"),
        (f"{at}/transfer", {"to": "100"}, 422, BAD_SHAPE + "missing field `mode`"),
        (f"{at}/transfer", {"to": "100", "mode": "Blind"}, 422, BAD_SHAPE + "unknown variant `Blind`"),
        (f"{at}/transfer", {"to": "", "mode": "attended", "with": "bob"}, 422, BAD_SHAPE),
        (f"{at}/share", {"visibility": "private"}, 400, "visibility must be 'restricted' or 'public', got 'private'"),
        (f"{at}/share", {"party_masking": "full"}, 422, BAD_SHAPE + "missing field `visibility`"),
        ("POST /calls/bob/hangup", 400, BAD_ID),
    ])
    assert [event["id"] for event in phone.get("/calls/live").json] == [call.id]
    assert call.act("mute", muted=True) == (202, "muted")
    call.expect("call_mute_changed", muted=True)
    assert [event["kind"] for event in phone.events.all()[seen:]] == ["call_mute_changed"]

def test_hanging_up_a_ringing_call_refuses_it(line, peer):
    far = peer.dial("alice")
    call = line.incoming()
    call.hang_up()
    far.invite.response(487)
    assert call.ended("hangup_local")["disposition"] == "rejected"


def test_an_answer_that_crosses_our_cancel_is_hung_up(line, peer):
    del peer.answers["CANCEL"]
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.respond(180)
    call.hang_up()
    call.ended("cancelled_local")
    peer.respond(far.expect("CANCEL"), 200)
    far.answer()
    far.expect("BYE")
    assert len(call.events) == 3


def connect_by_info(line, peer):
    """An active call whose far end takes no telephone events, so that our keys go by INFO."""
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.media.event_type = None
    far.answer()
    return call.active(), far


def gsm_only(call):
    return call.media.sdp().replace("RTP/AVP 0", "RTP/AVP 3").replace("rtpmap:0 PCMU", "rtpmap:3 GSM")


def test_a_call_without_devices_or_a_common_codec_fails_and_is_hung_up(line, peer, sound_card):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.answer(sdp=gsm_only(far))
    assert "no supported codec negotiated" in call.ended("failed")["error"]
    far.expect("BYE")

    # Refused before it rings: nobody could take it.
    far = peer.dial("alice", sdp=gsm_only(far))
    far.invite.response(488)

    sound_card.unplug()
    far = peer.dial("alice")
    call = line.incoming()
    assert call.act("answer") == (500, "could not open audio for call: open input device")
    far.expect("BYE")
    call.ended("failed")

    call = line.dial(peer.uri())
    far = peer.incoming().answer()
    far.expect("BYE")
    assert call.ended("failed")["error"] == "open input device"


def test_a_call_without_a_common_codec_fails_however_soon_it_is_hung_up(line, peer):
    def the_far_end_hangs_up(call, far):
        assert far.hang_up().status == 200

    def we_hang_up(call, far):
        far.expect("ACK")
        call.act("hangup")
        far.expect("BYE")

    # The far end's BYE overtakes our ACK, or our hang-up comes while the call's sound is being set up.
    for hang_up in [the_far_end_hangs_up, we_hang_up] * 10:
        call = line.dial(peer.uri())
        far = peer.incoming()
        far.accept_offer(far.invite, sdp=gsm_only(far))
        hang_up(call, far)
        assert call.ended("failed")["error"] == \
            "no supported codec negotiated (first RTP payload type 3; we speak Opus, PCMU and PCMA)", hang_up.__name__
        assert "call_audio_started" not in [event["kind"] for event in call.events], hang_up.__name__

    call, far = connect(line, peer)
    call.hang_up()
    far.expect("BYE")
    call.ended("hangup_local")


def test_a_call_ends_at_once_although_its_bye_goes_unanswered(line, peer):
    call, far = connect(line, peer)
    del peer.answers["BYE"]
    call.hang_up()
    call.ended("hangup_local")
    peer.respond(far.expect("BYE"), 200)


def test_an_answer_that_is_never_acknowledged_loses_the_connection(line, peer):
    far = peer.dial("alice", acknowledges=False)
    call = line.incoming().answer()
    far.expect("BYE", timeout=60)
    call.ended("connection_lost")


def test_the_far_end_hears_us_again_after_a_hold_from_either_side(line, peer, sound_card):
    sound_card.keep_saying(tone(450))
    call, far = connect(line, peer)
    assert call.act("hold", held=True) == (202, "held")
    assert "a=sendonly" in far.expect("INVITE").body
    far.media.expect_silence()
    assert call.act("hold", held=False) == (202, "resumed")
    far.media.expect_tone(450)

    assert "a=recvonly" in far.reinvite("sendonly").body
    assert "a=sendrecv" in far.reinvite("sendrecv").body
    far.media.expect_tone(450)


def test_a_refused_hold_changes_nothing(line, peer, sound_card):
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    peer.answers["INVITE"] = 488
    assert call.act("hold", held=True) == (502, "re-INVITE rejected: 488 NotAcceptableHere")
    sound_card.expect_tone(1000)
    assert "call_hold_changed" not in [event["kind"] for event in call.events]


def test_a_reinvite_that_asks_for_secure_rtp_is_refused_and_changes_nothing(line, peer, sound_card):
    sound_card.keep_saying(tone(450))
    call, far = connect(line, peer)
    far.media.expect_tone(450)
    secure = far.media.sdp().replace("RTP/AVP", "RTP/SAVP").replace("IN IP4 127.0.0.1", "IN IP4 127.0.0.2")
    secure += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVzcyAoc2VuZGF0\r\n"
    assert far.request("INVITE", SDP, secure).response().status == 488
    far.media.expect_tone(450)
    assert far.reinvite().status == 200
    far.media.expect_tone(450)
    call.hang_up()
    call.ended("hangup_local")


def test_a_hold_whose_call_ends_while_it_is_asked_for_does_nothing(line, peer):
    # Its keys go by INFO, and so wait their turn.
    call, far = connect_by_info(line, peer)
    del peer.answers["INVITE"]
    with ThreadPoolExecutor(4) as pool:
        holding = pool.submit(call.act, "hold", held=True)
        reinvite = far.expect("INVITE")
        # Nothing tells when these have taken their turns behind the first. One that came too late would find the
        # call ended and pass all the same.
        waiting = [pool.submit(call.act, "hold", held=True), pool.submit(call.act, "dtmf", digit="1"),
                   pool.submit(call.act, "transfer", to=peer.uri("carol"), mode="blind")]
        time.sleep(0.5)
        far.hang_up()
        ended = time.monotonic()
        # All answer at once, and nothing new is sent in the dialog. The key was not delivered.
        assert [request.result() for request in [holding, *waiting]] == [
            (200, "no-op"), (200, "no-op"), (404, "call is not active"), (200, "no-op")]
        assert time.monotonic() - ended < 2
        call.ended("hangup_remote")
        far.accept_offer(reinvite)
    sent = [message for message in peer.received.all()
            if message["Call-ID"] == far.call_id and message.method in ("INVITE", "INFO", "REFER")
            and not message.status and not message.is_repeat]
    assert sent == [far.invite, reinvite]
    assert "call_hold_changed" not in [event["kind"] for event in call.events]


def test_a_hang_up_behind_a_reinvite_that_goes_unanswered_leaves_at_once(line, peer):
    call, far = connect(line, peer)
    del peer.answers["INVITE"]
    with ThreadPoolExecutor(1) as pool:
        holding = pool.submit(call.act, "hold", held=True)
        reinvite = far.expect("INVITE")
        asked = time.monotonic()
        call.hang_up()
        bye = far.expect("BYE", timeout=1)
        assert time.monotonic() - asked < 1
        assert bye.sequence > reinvite.sequence
        call.ended("hangup_local")
        assert holding.result() == (200, "no-op")
    assert "call_hold_changed" not in [event["kind"] for event in call.events]


def test_keys_go_by_info_to_a_phone_without_telephone_events(phone, line, peer):
    call, far = connect_by_info(line, peer)
    assert call.act("dtmf", digit="a") == (204, "")
    assert far.expect("INFO").body == "Signal=A\nDuration=160"
    phone.events.expect("dtmf_sent", call_id=call.id, digit="A", transport="info")
    for status, expected in [(415, (409, "remote does not accept touch-tones on this call")),
                             (486, (500, "DTMF send failed: INFO returned 486 BusyHere"))]:
        peer.answers["INFO"] = status
        assert call.act("dtmf", digit="1") == expected
    # The sentence is the answer's; the error is what the far end said.
    assert 'err=Other("INFO returned 486 BusyHere")' in phone.expect_log("DTMF send failed")


def test_our_keys_sound_on_our_own_speaker_while_the_sidetone_is_on(phone, line, peer, sound_card):
    pound = 941, 1477
    for sidetone in True, False:
        phone.put("/settings/audio", {"dtmf_sidetone": sidetone}).json
        call, far = connect(line, peer)
        start = sound_card.heard().seconds
        assert call.act("dtmf", digit="#") == (204, "")
        far.media.expect_keys("#")

        def tone_blocks():
            return sum(block.is_tone(*pound) for block in sound_card.heard().after(start).blocks())

        if sidetone:
            # 120 ms of it, in blocks of 20 ms that need not be aligned with it.
            until(lambda: tone_blocks() >= 5, "the tone of # on our speaker")
        else:
            sound_card.expect_silence()
            assert not tone_blocks()
        call.hang_up()
        call.ended("hangup_local")


def test_recording_and_its_notice_follow_the_settings(phone, line, peer):
    line.update(disclosure_enabled=True)
    call, far = connect(line, peer)
    far.media.expect_silence()
    assert not far.media.heard().is_silent()
    call.hang_up()
    assert "recording" in call.ended("hangup_local")

    phone.put("/settings/recording", {"enabled": False}).json
    # Speech settings that cannot be read cost the call its transcripts alone.
    with unreadable(phone, "asr_settings"):
        call, far = connect(line, peer)
    phone.expect_log("tarnvel_voice::api: failed to read ASR settings — disabling for this call")
    far.media.expect_silence()
    assert far.media.heard().is_silent()
    call.hang_up()
    assert "recording" not in call.ended("hangup_local")


def test_a_transfer_that_fails_leaves_the_call_up(line, peer):
    call, far = connect(line, peer)
    assert call.act("transfer", to="1", mode="blind") == (400, "phone number must have 2-15 digits")
    peer.answers["REFER"] = 603
    assert call.act("transfer", to="100", mode="blind") == (502, "REFER rejected: 603 Decline")

    peer.answers["REFER"] = 202
    assert call.act("transfer", to="100", mode="blind") == (202, "transferring")
    far.notify(100)
    far.notify(486)
    assert "486" in call.expect("call_transfer_progress", state="failed")["error"]

    assert call.act("transfer", to="100", mode="blind") == (202, "transferring")
    far.hang_up()
    assert "transfer_target" not in call.ended("hangup_remote")


def test_attended_transfer_replaces_the_consultation_and_ends_both_calls(line, peer):
    call, far = connect(line, peer)
    consultation, target = connect(line, peer)
    assert call.act("transfer", to="", mode="attended", **{"with": consultation.id}) == (202, "transferring")
    assert unquote(far.expect("REFER")["Refer-To"]) == (
        f"<{peer.uri()}?Replaces={target.call_id};to-tag={target.local_tag};from-tag={target.remote_tag}>")
    far.notify(200)
    for ours, theirs in (call, far), (consultation, target):
        theirs.expect("BYE")
        ours.ended("transferred_local")


def test_disabling_a_line_ends_its_calls_before_it_unregisters(phone, line, peer, sip_peer):
    other_peer = sip_peer("carol")
    bystander, _ = connect(Line(phone, other_peer), other_peer)
    connected, far = connect(line, peer)
    far.media.expect_silence(0.1)
    caller = peer.dial("alice")
    ringing = line.incoming()
    dialling = line.dial(peer.uri())
    peer.incoming().respond(180)

    assert line.update(enabled=False)["state"] == "stopped"
    caller.invite.response(487)
    ringing.ended("missed")
    dialling.ended("cancelled_local")
    assert "recording" in connected.ended("hangup_local")
    last = [message for message in peer.received.all() if not message.status and not message.is_repeat][-1]
    assert (last.method, last["Expires"]) == ("REGISTER", "0")
    assert bystander.act("mute", muted=True) == (202, "muted")


def test_a_call_without_an_offer_that_ends_before_its_ack_is_stored_as_one_with_an_offer(line, peer):
    def the_far_end_hangs_up(call, far):
        assert far.hang_up().status == 200

    def we_hang_up(call, far):
        call.hang_up()
        far.expect("BYE")

    def the_ack_never_comes(call, far):
        far.expect("BYE", timeout=60)

    for hang_up, reason in [(the_far_end_hangs_up, "hangup_remote"), (we_hang_up, "hangup_local"),
                            (the_ack_never_comes, "connection_lost")]:
        far = peer.dial("alice", {"Content-Type": None}, sdp="", acknowledges=False)
        call = line.incoming()
        with ThreadPoolExecutor(1) as pool:
            answering = pool.submit(call.act, "answer")
            far.invite.response(200)
            hang_up(call, far)
            assert answering.result() == (202, "answered"), reason
        row = call.ended(reason)
        assert (row["disposition"], row.get("error")) == ("answered", None), reason


def test_a_dial_that_meets_a_stopping_line_finds_it_not_running(phone, line, peer):
    raced = (500, f"account {line.id} is not running")

    def keep_dialling(stopped):
        answers = set()
        while not stopped.is_set():
            answer = phone.post("/calls/dial", {"to": peer.uri(), "account_id": line.id})
            answers.add((answer.status, None if answer.status == 200 else answer.text))
        return answers

    # The dial that found the line running, and then stopping while it read its settings, says so. Nothing makes
    # the dials meet the stop at that moment, so the line is stopped until one has.
    seen = set()
    for _ in range(20):
        stopped = threading.Event()
        with ThreadPoolExecutor(4) as pool:
            dialling = [pool.submit(keep_dialling, stopped) for _ in range(4)]
            assert line.update(enabled=False)["state"] == "stopped"
            stopped.set()
            seen = seen.union(*(each.result() for each in dialling))
        if raced in seen:
            break
        line.update(enabled=True)
        line.expect_state("registered")
    assert seen <= {(200, None), (404, "no running account with that id — connect it first"), raced}
    assert raced in seen
    assert phone.post("/calls/dial", {"to": peer.uri(), "account_id": line.id}).said == (
        404, "no running account with that id — connect it first")


def test_a_hold_that_crosses_the_far_ends_reinvite_is_tried_again(line, peer):
    call, far = connect(line, peer)
    del peer.answers["INVITE"]
    with ThreadPoolExecutor(1) as pool:
        holding = pool.submit(call.act, "hold", held=True)
        peer.respond(far.expect("INVITE"), 491)
        refused = time.monotonic()
        again = far.expect("INVITE", timeout=4.5)
        # We placed the call, and so made its Call-ID (RFC 3261 section 14.1).
        assert time.monotonic() - refused >= 2.1
        assert "a=sendonly" in again.body
        far.accept_offer(again)
        assert holding.result() == (202, "held")
    call.expect("call_hold_changed", held=True)
    call.hang_up()
    call.ended("hangup_local")


HOLD = "hold", {"held": True}, "INVITE", (202, "held")
KEY = "dtmf", {"digit": "1"}, "INFO", (204, "")
TRANSFER = "transfer", {"to": "100", "mode": "blind"}, "REFER", (202, "transferring")


@pytest.mark.parametrize(("request_", "status", "refused", "outcome"), [
    pytest.param(HOLD, 481, (502, "re-INVITE rejected: 481 CallTransactionDoesNotExist"), "ends", id="hold-481"),
    pytest.param(KEY, 481, (500, "DTMF send failed: INFO returned 481 CallTransactionDoesNotExist"), "ends",
                 id="key-481"),
    pytest.param(HOLD, 408, (502, "re-INVITE rejected: 408 RequestTimeout"), "ends with a BYE", id="hold-408"),
    pytest.param(KEY, 408, (500, "DTMF send failed: INFO returned 408 RequestTimeout"), "goes on", id="key-408"),
    pytest.param(TRANSFER, 408, (502, "REFER rejected: 408 RequestTimeout"), "goes on", id="transfer-408"),
    pytest.param(HOLD, None, (502, "re-INVITE timed out with no final response"), "ends", id="hold-unanswered"),
    pytest.param(KEY, None, (500, "DTMF send failed: INFO timed out with no final response"), "ends",
                 id="key-unanswered"),
    pytest.param(TRANSFER, None, (502, "REFER timed out with no final response"), "ends", id="transfer-unanswered"),
])
def test_a_481_or_no_answer_ends_the_call_and_a_proxys_408_ends_what_it_answered(
        line, peer, request_, status, refused, outcome):
    action, body, method, done = request_
    call, far = connect_by_info(line, peer)
    usual, peer.answers[method] = peer.answers[method], status
    assert call.act(action, **body) == refused
    peer.answers[method] = usual
    if outcome == "goes on":
        # Someone on the path timed out, and the dialog is as it was.
        assert call.act(action, **body) == done
        call.hang_up()
        far.expect("BYE")
        call.ended("hangup_local")
    elif outcome == "ends with a BYE":
        far.expect("BYE")
        call.ended("connection_lost")
    else:
        call.ended("connection_lost")
        # The far end no longer knows the dialog, or nobody is left on the path, so no BYE is sent in it.
        assert not [message for message in peer.received.all()
                    if message["Call-ID"] == far.call_id and message.method == "BYE"], (action, status)


@pytest.mark.parametrize("status", [481, 408, None])
def test_a_session_refresh_that_finds_nobody_says_goodbye_unless_the_dialog_is_forgotten(phone, line, peer, status):
    # Without "timer" in its Supported, the caller leaves the refreshes to us, at half of the 90 s.
    far = peer.dial("alice", headers={"Session-Expires": "90"})
    call = line.incoming().answer()
    far.connected()
    peer.answers["INVITE"] = status
    assert far.expect("INVITE", timeout=60)["Session-Expires"]
    if status:
        warning = phone.expect_log("session refresh rejected; hanging up")
        assert f"status={status}" in warning
    if status == 481:
        call.ended("connection_lost")
        assert not [message for message in peer.received.all()
                    if message["Call-ID"] == far.call_id and message.method == "BYE"]
    else:
        # RFC 4028 section 10: after a 408 on the path, or no answer to the INVITE and its repeats for 32 s.
        far.expect("BYE", timeout=2 * PATIENCE)
        call.ended("connection_lost")


def test_after_our_hold_the_far_ends_refresh_keeps_the_far_end_its_refresher(line, peer):
    timer = {"Supported": "timer", "Session-Expires": "90;refresher=uac"}
    far = peer.dial("alice", headers=timer)
    call = line.incoming().answer()
    far.connected()
    assert far.ok["Session-Expires"] == "90;refresher=uac"
    # The answer to our hold names no timer, so we refresh until the far end asks to again.
    assert call.act("hold", held=True) == (202, "held")
    assert far.expect("INVITE")["Session-Expires"] is None
    assert far.reinvite(headers=timer)["Session-Expires"] == "90;refresher=uac"
    # Only one side refreshes: we would have at half the interval after the hold.
    with pytest.raises(TimeoutError):
        far.expect("INVITE", timeout=50)
    assert far.reinvite(headers=timer)["Session-Expires"] == "90;refresher=uac"
    call.hang_up()
    call.ended("hangup_local")


def test_a_refusal_that_the_far_ends_bye_follows_is_still_the_answer(line, peer):
    call, far = connect(line, peer)
    del peer.answers["INVITE"]
    with ThreadPoolExecutor(1) as pool:
        holding = pool.submit(call.act, "hold", held=True)
        peer.respond(far.expect("INVITE"), 488)
        far.hang_up()
        assert holding.result() == (502, "re-INVITE rejected: 488 NotAcceptableHere")
    call.ended("hangup_remote")


def test_a_key_whose_call_ends_before_the_far_end_answers_was_not_delivered(phone, line, peer, tmp_path):
    phone.put("/settings/automation", {"enabled": True}).json
    until((phone.data_dir / "control.json").exists, "the control file")

    def by_command_line(call):
        pressed = phone.run("call", "dtmf", call.id, "1", cwd=tmp_path)
        return pressed.returncode != 0, pressed.stderr

    def by_assistant(call):
        with McpClient(phone) as mcp:
            mcp.request("initialize")
            return mcp.call("send_dtmf", call_id=call.id, digits="1")

    for press in by_command_line, by_assistant:
        call, far = connect_by_info(line, peer)
        del peer.answers["INFO"]
        with ThreadPoolExecutor(1) as pool:
            pressing = pool.submit(press, call)
            far.expect("INFO")
            far.hang_up()
            failed, said = pressing.result()
        assert failed and "404" in said and "call is not active" in said, press.__name__
        call.ended("hangup_remote")
        peer.answers["INFO"] = 200
