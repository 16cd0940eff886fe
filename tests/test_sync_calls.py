"""Real calls on their way to the platform, and a flow on its way from there."""

import pytest

from support.audio import tone
from support.flows import Flow, menu, message
from support.line import Line, connect
from support.speech import speech
from support.waiting import until


@pytest.fixture
def ada(phone, platform):
    return platform.sign_in(phone)


@pytest.fixture
def line(phone, ada, peer):
    """Made after the sign-in, and so Ada's."""
    line = Line(phone, peer)
    line.expect_state("registered")
    return line


def uploaded(call, row, user):
    """The call as the platform has it, once all of it is stamped and the recording there is the one here."""
    call.recording()
    for table in "calls", "transcripts", "artifacts":
        until(lambda: not call.daemon.sql(f"SELECT 1 FROM {table} WHERE synced_at IS NULL"), f"stamps on the {table}")
    assert user.audio_by_call == {call.id: call.daemon.get(f"/calls/{call.id}/recording").body}
    item = user.calls[call.id]
    for key in "account_id", "direction", "party", "answer_at", "duration_ms", "disposition", "end_reason", "codec":
        first, *rest = key.split("_")
        assert item[first + "".join(map(str.title, rest))] == row[key]
    return item


def test_a_call_arrives_with_its_transcript_and_its_recording(phone, ada, line, peer, speech_settings):
    phone.put("/settings/asr", speech_settings).json
    call, far = connect(line, peer)
    far.media.keep_saying(speech("low mid ."))
    phone.events.expect("transcript_final", call_id=call.id, text="low mid")
    # A line that the hang-up ends wakes the uploader, which would otherwise wait for its next tick.
    far.media.keep_saying(speech("high mid"))
    phone.events.take(lambda event: "high" in event.get("text", ""), "the last words")
    far.hang_up()

    assert "flowSteps" not in uploaded(call, call.ended("hangup_remote"), ada)
    sent = [(said["callSourceId"], said["channel"], said["text"]) for said in ada.transcripts.values()]
    assert sent == [(call.id, "remote", said["text"]) for said in phone.get(f"/calls/{call.id}/transcript").json]
    assert (call.id, "remote", "low mid") in sent


def test_a_published_flow_answers_a_call_and_its_trace_goes_back(phone, ada, line, peer):
    flow = Flow(choose=menu(tone(600, 0.4), {"7": "box"}, otherwise="box", timeout_secs=60),
                box=message(tone(800, 0.4), max_secs=1))
    flow.publish(ada)
    phone.post("/platform/refresh")
    phone.events.expect("data_changed", entity="flows")
    until(lambda: flow.bind(line)["ready"], "the flow's audio")

    far = peer.dial("alice").connected()
    call = line.incoming()
    far.media.press("7")
    far.expect("BYE")
    assert far.media.heard().seconds_of(600) > 0.3 and far.media.heard().seconds_of(800) > 0.3

    item = uploaded(call, call.ended("hangup_local"), ada)
    assert (item["flowId"], item["flowName"], item["flowOutcome"]) == (flow.id, flow.name, "message_left")
    times = [step.pop("atMs") for step in item["flowSteps"]]
    assert item["flowSteps"] == [dict(kind="menu_choice", node="choose", digit="7"), dict(kind="spoke", node="box"),
                                 dict(kind="message_recorded", node="box", secs=1)]
    assert 400 < times[0] < times[1] < times[2] - 1000 and times[2] <= item["durationMs"]
