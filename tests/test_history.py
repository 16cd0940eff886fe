"""The call history, recordings and activity log over the API, on rows seeded into the daemon's database."""

import os
import random
import uuid

from support.history import LINE, History, at, us
from support.line import Line, connect
from support.tables import BAD_ID, check

OTHER_LINE = str(uuid.uuid4())
NOBODY = str(uuid.uuid4())
BAD_QUERY = "Failed to deserialize query string: "


def test_a_call_and_its_transcript(daemon, history):
    shared = history.call(direction="outbound", answer_at=at(0), duration_ms=60_000, disposition="answered",
                          end_reason="hangup_local", error="late", flow_id="f", flow_name="Night", synced_at=at(3),
                          flow_outcome="message_left", transfer_target="bob", codec="opus")
    history.recording(shared, sample_rate=8000, channels=2, duration_ms=7, share_visibility="public", share_token="t")
    odd = history.call(direction="OUTBOUND", disposition="?", end_reason="?", codec="g729", flow_outcome="?")
    history.recording(odd, share_visibility="private")
    for ts_ms, text in (9, "last"), (5, "first"), (5, "second"):
        history.line(shared, ts_ms, text)
    history.line(odd, channel="LOCAL")
    history.line(NOBODY)

    def segment(row, ts_ms, text):
        return dict(id=row, call_id=shared, channel="remote", ts_ms=ts_ms, end_ms=ts_ms + 1, text=text)

    check(daemon, [
        (f"GET /calls/{shared.upper()}", 200, dict(
            id=shared, account_id=LINE, direction="outbound", party="alice", ring_at=at(0), answer_at=at(0),
            end_at=at(1), duration_ms=60_000, disposition="answered", end_reason="hangup_local", error="late",
            flow_id="f", flow_name="Night", flow_outcome="message_left",
            recording=dict(size_bytes=4, duration_ms=7, sample_rate=8000, channels=2, created_at=at(2)),
            synced_at=at(3), share_visibility="public", transfer_target="bob", codec="opus")),
        (f"GET /calls/{odd}", 200, dict(
            id=odd, account_id=LINE, direction="inbound", party="alice", ring_at=at(0), end_at=at(1),
            disposition="answered", end_reason="failed",
            recording=dict(size_bytes=4, duration_ms=0, sample_rate=0, channels=0, created_at=at(2)))),
        (f"GET /calls/{NOBODY}", 404, "no such call"),
        ("GET /calls/seven", 400, BAD_ID),
        (f"GET /calls/{shared}/transcript", 200, [segment(2, 5, "first"), segment(3, 5, "second"), segment(1, 9, "last")]),
        (f"GET /calls/{odd}/transcript", 500, "unknown transcripts.channel value LOCAL for row 4"),
        (f"GET /calls/{NOBODY}/transcript", 200, []),
        ("GET /calls/live", 200, []),
        ("GET /calls/live?account_id=7", 400, BAD_QUERY),
    ])


def test_the_history_is_paged_by_end_time(daemon, history):
    second, first, third = history.call(2, account_id=OTHER_LINE), history.call(1), history.call(3)
    # A row that cannot be read is paged past; integers out of range are cut to their widths.
    history.call(2, id="no uuid")
    history.recording(third, sample_rate=5_000_000_000, channels=65_537)
    daemon.sql("UPDATE artifacts SET size_bytes = -1")
    for query, calls, next_before in [
        ("", [third, second, first], None),
        ("limit=2&unknown=1", [third, second], at(2)),
        (f"limit=2&before={at(2)}", [first], None),
        ("limit=1&before=2099-03-01T11:03:00%2B01:00", [second], at(2)),
        (f"account_id={OTHER_LINE.upper()}", [second], None),
    ]:
        page = daemon.get(f"/calls?{query}").json
        assert ([call["id"] for call in page["items"]], page.get("next_before")) == (calls, next_before), query
    assert daemon.get("/calls?limit=1").json["items"][0]["recording"] == dict(
        size_bytes=2**64 - 1, duration_ms=0, sample_rate=5_000_000_000 % 2**32, channels=1, created_at=at(2))
    assert "row=no uuid" in daemon.expect_log("leaving out a stored row that cannot be read table=calls")
    assert daemon.log_text.count("leaving out a stored row") == 1
    check(daemon, [
        ("GET /calls?limit=0", 200, {"items": []}),
        ("GET /calls?limit=-1", 400, BAD_QUERY),
        ("GET /calls?before=yesterday", 500, "parsing `before`"),
    ])

    daemon.sql("WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
               "INSERT INTO calls (id, account_id, direction, party, ring_at, ring_at_us, end_at, end_at_us, "
               "disposition, end_reason) SELECT hex(randomblob(16)), ?, '', '', '', 0, '', i, '', '' FROM n", LINE)
    assert [len(daemon.get(path).json["items"]) for path in ("/calls", "/calls?limit=500")] == [50, 200]


def test_the_log_is_filtered_paged_and_cleared(daemon, history):
    call = history.call()
    history.event(1, "call_flow_step", account_id=LINE, call_id=call, detail_json='{"step":{"z":1,"a":2},"at":"then"}')
    history.event(2, "account_state_changed", account_id=OTHER_LINE, level="error")
    history.event(3, call_id=call)
    for query, rows in [
        ("", [3, 2, 1]),
        ("order=asc", [1, 2, 3]),
        ("order=ASC&kind=,", [3, 2, 1]),
        ("kind=dtmf_sent,,+call_flow_step", [3, 1]),
        ("kind=')--", []),
        (f"account_id={LINE}", [1]),
        (f"call_id={call}&limit=1", [3]),
        (f"since={at(2)}&until={at(3)}", [2]),
        ("after_id=1&before_id=3", [2]),
        ("limit=0", []),
    ]:
        page = daemon.get(f"/logs?{query}").json
        assert ([entry["id"] for entry in page["entries"]], page["next_before_id"]) == (
            rows, min(rows, default=None)), query

    history.event(4, detail_json="{")
    check(daemon, [
        ("GET /logs?before_id=3", 200, {"entries": [
            dict(id=2, at=at(2), kind="account_state_changed", account_id=OTHER_LINE, call_id=None, level="error",
                 summary="Pressed", detail=None),
            dict(id=1, at=at(1), kind="call_flow_step", account_id=LINE, call_id=call, level="info",
                 summary="Pressed", detail={"at": "then", "step": {"a": 2, "z": 1}})], "next_before_id": 1}),
        ("GET /logs", 400, "parsing detail_json"),
        ("GET /logs?since=2099-03-01", 400, "parsing `since`"),
        ("GET /logs?until=", 400, "parsing `until`"),
        ("GET /logs?limit=1&limit=2", 400, BAD_QUERY),
        ("DELETE /logs?account_id=", 400, BAD_QUERY),
        (f"DELETE /logs?account_id={LINE}", 200, {"deleted": 1}),
        ("DELETE /logs", 200, {"deleted": 3}),
    ])

    daemon.sql("WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
               "INSERT INTO events (at_us, at_rfc3339, kind, summary) SELECT ?, '', '', '' FROM n", us(at(0)))
    assert [len(daemon.get(path).json["entries"]) for path in ("/logs", "/logs?limit=5000")] == [200, 1000]


def test_recordings_are_downloaded_counted_and_deleted(daemon, history):
    whole, missing, stubborn, silent = (history.call() for _ in range(4))
    content = random.randbytes(1_000_001)
    file = history.recording(whole, content)
    history.recording(missing).unlink()
    history.stubborn_recording(stubborn)

    download = daemon.get(f"/calls/{whole.upper()}/recording")
    assert download.body == content
    assert [download.headers[f"Content-{name}"] for name in ("Type", "Length", "Disposition")] == [
        "audio/wav", "1000001", f'inline; filename="{whole}.wav"']
    check(daemon, [
        ("GET /recordings/summary", 200, dict(count=3, total_bytes=1_000_009, dir_path=str(history.recordings))),
        (f"GET /calls/{silent}/recording", 404, "no recording for this call"),
        (f"GET /calls/{missing}/recording", 404, "recording file missing on disk"),
        (f"GET /calls/{stubborn}/recording", 500, "Is a directory"),
        (f"DELETE /calls/{silent}/recording", 200, {"deleted": False}),
        (f"DELETE /calls/{whole}/recording", 200, {"deleted": True}),
        (f"DELETE /calls/{missing}/recording", 404, "recording file missing on disk"),
        (f"DELETE /calls/{stubborn}/recording", 500, "Is a directory"),
        (f"DELETE /calls/{stubborn}/recording", 200, {"deleted": False}),
        ("DELETE /recordings", 200, dict(deleted=0, file_errors=0)),
        ("GET /recordings/summary", 200, dict(count=0, total_bytes=0, dir_path=str(history.recordings))),
    ])
    assert not file.exists()

    # Every file of the call's rows is tried, and the one that was missing decides the answer.
    twice = history.call()
    history.recording(twice).unlink()
    second = history.recording(twice, name="second")
    check(daemon, [(f"DELETE /calls/{twice}/recording", 404, "recording file missing on disk")])
    assert not second.exists()

    history.stubborn_recording(silent)
    history.recording(missing).unlink()
    history.recording(whole)
    # A file that its row names and that is missing is no file deleted.
    check(daemon, [("DELETE /recordings", 200, dict(deleted=3, file_errors=2))])
    assert not file.exists()
    # Each request that removed a row announces it, whatever became of the file and whatever the answer.
    assert history.changes() == ["recordings"] * 5


def test_recordings_under_a_data_directory_whose_name_is_no_utf8_are_found_and_removed(idle_daemon, sound_card, peer):
    idle_daemon.data_dir = idle_daemon.home / os.fsdecode(b"data-\xff")
    idle_daemon.env |= sound_card.env | {"TARNVEL_DATA_DIR": str(idle_daemon.data_dir)}
    daemon = idle_daemon.start()
    line = Line(daemon, peer)
    line.expect_state("registered")
    calls = []
    for _ in range(2):
        call, far = connect(line, peer)
        far.media.expect_silence()
        call.hang_up()
        assert "recording" in call.ended("hangup_local")
        calls.append(call)
    folder = daemon.data_dir / "recordings"

    assert all(side.samples for side in calls[0].recording())
    check(daemon, [(f"DELETE /calls/{calls[0].id}/recording", 200, {"deleted": True})])
    assert [file.name for file in folder.iterdir()] == [f"{calls[1].id}.wav"]
    wiped = daemon.post("/local-data/wipe").json
    assert (wiped["recording_files_deleted"], wiped["recording_files_failed"]) == (1, 0)
    assert not list(folder.iterdir())


def test_clearing_the_history_takes_every_owners_rows_and_files_or_nothing(daemon, history):
    file = history.mixed_lot()

    def counts(*numbers):
        return dict(zip(["calls", "artifacts", "transcripts", "recording_files_deleted", "recording_files_failed"], numbers))

    daemon.sql("CREATE TRIGGER refuse BEFORE DELETE ON calls BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")
    check(daemon, [("DELETE /calls", 500, "disk trouble")])
    assert file.exists()
    daemon.sql("DROP TRIGGER refuse")
    check(daemon, [("DELETE /calls", 200, counts(3, 3, 1, 1, 2)), ("DELETE /calls", 200, counts(0, 0, 0, 0, 0))])
    assert not file.exists()
    assert history.changes() == ["calls", "recordings"]


def test_clearing_the_history_spares_the_call_in_progress(phone, line, peer):
    seeded = History(phone)
    seeded.line(seeded.call())
    call, _ = connect(line, peer)
    seeded.line(call.id, text="still talking")
    check(phone, [("DELETE /calls", 200, dict(calls=1, artifacts=0, transcripts=1, recording_files_deleted=0,
                                             recording_files_failed=0))])
    call.hang_up()
    call.ended("hangup_local")
    assert [segment["text"] for segment in phone.get(f"/calls/{call.id}/transcript").json] == ["still talking"]

def test_a_user_reaches_only_their_own_calls_and_those_they_claim(daemon, history, platform):
    unclaimed, own, _ = calls = [
        history.call(minute, owner) for minute, owner in enumerate([None, platform.user().id, "someone"])]
    files = [history.recording(call) for call in calls]
    for call in calls:
        history.line(call)
        history.event(1, call_id=call)
    history.event(1)

    def expect_only(*visible):
        assert [call["id"] for call in daemon.get("/calls").json["items"]] == list(visible)
        assert [entry["call_id"] for entry in daemon.get("/logs").json["entries"]] == [None, *visible]
        assert daemon.get("/recordings/summary").json["count"] == len(visible)
        for call in calls:
            if call in visible:
                assert daemon.get(f"/calls/{call}/recording").body == b"RIFF"
                assert daemon.get(f"/calls/{call}/transcript").json
            else:
                check(daemon, [
                    (f"GET /calls/{call}", 404, "no such call"),
                    (f"GET /calls/{call}/transcript", 200, []),
                    (f"GET /calls/{call}/recording", 404, "no recording for this call"),
                    (f"DELETE /calls/{call}/recording", 200, {"deleted": False}),
                ])

    expect_only(unclaimed)
    check(daemon, [("POST /calls/claim", 409, "sign in to the Tarnvel platform before claiming calls")])
    platform.sign_in(daemon)
    expect_only(own)
    check(daemon, [
        ("GET /calls/unclaimed-count", 200, {"count": 1}),
        ("POST /calls/claim", 200, {"claimed": 1}),
        ("POST /calls/claim", 200, {"claimed": 0}),
        ("GET /calls/unclaimed-count", 200, {"count": 0}),
    ])
    expect_only(own, unclaimed)
    check(daemon, [("DELETE /recordings", 200, dict(deleted=2, file_errors=0)), ("DELETE /logs", 200, {"deleted": 3})])
    assert [file.exists() for file in files] == [False, False, True]
    assert daemon.sql("SELECT call_id FROM events") == [(calls[2],)]
    assert history.changes() == ["calls", "recordings", "recordings"]
