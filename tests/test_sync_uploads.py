"""What cloud sync sends to the platform, and that it loses nothing on the way."""

import json
import random
import re
import time
import uuid

import pytest

from support.history import LINE, History, at
from support.platform import Platform
from support.tables import unreadable
from support.waiting import PATIENCE, until

CALLS, TRANSCRIPTS, ACCOUNTS, RECORDINGS = (
    f"POST /api/voice/{resource}/sync" for resource in ("calls", "transcripts", "accounts", "recordings"))
AUDIO = "PUT */bytes"
FLOWS = "GET /api/voice/flows/published"
WAV_FORMAT = dict(sample_rate=8000, channels=2, duration_ms=20)


class Backlog(History):
    def wake(self):
        """Claiming a call makes the uploaders of calls, transcripts and recordings tick at once."""
        self.call(59)
        assert self.daemon.post("/calls/claim").json["claimed"] > 0

    def recorded_call(self, owner, content=b"RIFF"):
        call = self.call(owner=owner.id)
        return call, self.recording(call, content, **WAV_FORMAT)

    def step(self, call, second, detail, **fields):
        event = json.dumps({"node": "n", "step": {"detail": detail, **fields}})
        self.flow_event(call, second, "call_flow_step", event)

    def flow_event(self, call, second, kind, detail=None):
        self.insert("events", at_us=2**62, at_rfc3339=f"2099-03-01T10:00:{second:06.3f}Z", kind=kind, summary="",
                    call_id=call, detail_json=detail)

    def pending(self, table):
        return self.daemon.sql(f"SELECT count(*) FROM {table} WHERE synced_at IS NULL")[0][0]

    def wait_pending(self, **counts):
        until(lambda: all(self.pending(table) == count for table, count in counts.items()), f"{counts} to be pending")


@pytest.fixture
def backlog(daemon):
    return Backlog(daemon)


@pytest.fixture
def ada(daemon, platform):
    user = platform.sign_in(daemon)
    for uploader in "call-history", "transcripts", "recordings", "accounts":
        daemon.expect_log(f"starting platform {uploader} uploader")
    return user


def batch_sizes(platform, pattern):
    return [len(request.json()["items"]) for request in platform.received(pattern)]


def switch_sync(daemon, enabled):
    assert daemon.put("/settings/cloud-sync", {"enabled": enabled}).json == {"enabled": enabled}


def test_a_call_arrives_with_its_transcript_and_audio_and_nobody_elses_does(daemon, ada, backlog):
    audio = random.randbytes(3_000_000)
    call = backlog.call(owner=ada.id, direction="outbound", answer_at=at(0), duration_ms=60_000, error="late",
                        disposition="answered", end_reason="transferred_local", transfer_target="bob", codec="opus",
                        flow_id="f", flow_name="Night", flow_outcome="message_left")
    foreign = backlog.call(owner="user-bob")
    for each in call, foreign:
        backlog.line(each, 5, "你好")
        backlog.recording(each, audio, **WAV_FORMAT)
    backlog.wake()
    backlog.wait_pending(calls=1, transcripts=1, artifacts=1)

    assert foreign not in ada.calls
    assert ada.calls[call] == dict(
        sourceId=call, accountId=LINE, direction="outbound", party="alice", ringAt=at(0), answerAt=at(0), endAt=at(1),
        durationMs=60_000, disposition="answered", endReason="transferred_local", error="late", transferTarget="bob",
        codec="opus", flowId="f", flowName="Night", flowOutcome="message_left", schemaVersion=1)
    assert list(ada.transcripts.values()) == [
        dict(sourceId="1", callSourceId=call, channel="remote", tsMs=5, endMs=6, text="你好", schemaVersion=1)]
    assert ada.audio_by_call == {call: audio}
    # One announcement for the claim, and one for each chunk.
    for _ in range(4):
        daemon.events.expect("data_changed", entity="calls")


def test_a_flow_trace_is_timed_from_the_answer_and_shows_a_take_over(ada, backlog):
    # The call's answer time, when the user answered, and the trace that must result.
    cases = [
        ("2099-03-01T10:00:01Z", None, [(0, "spoke"), (1500, "ring"), (8000, "hung_up")]),
        (None, 1.4, [(0, "spoke"), (2000, "ring"), (8500, "hung_up")]),
        (at(0), 4.5, [(500, "spoke"), (2500, "ring"), (9000, "hung_up")]),
        (at(0), 4.501, [(500, "spoke"), (2500, "ring"), (4501, "answered"), (9000, "hung_up")]),
    ]
    calls = []
    for answer_at, taken_over, _ in cases:
        calls.append(call := backlog.call(owner=ada.id, flow_id="f", answer_at=answer_at))
        backlog.step(call, 0.5, "spoke")
        backlog.step(call, 2.5, "ring", answered=False)
        backlog.step(call, 9, "hung_up")
        if taken_over:
            backlog.flow_event(call, taken_over, "call_answered")
    backlog.wake()
    backlog.wait_pending(calls=0)
    for call, (*_, trace) in zip(calls, cases):
        assert [(step["atMs"], step["kind"]) for step in ada.calls[call]["flowSteps"]] == trace


def test_a_backlog_drains_in_chunks_and_a_failed_one_is_sent_again(daemon, platform, ada, backlog):
    call = backlog.call(owner=ada.id)
    daemon.sql("""WITH RECURSIVE n(i) AS (VALUES (1) UNION ALL SELECT i + 1 FROM n WHERE i < 270)
                  INSERT INTO transcripts (call_id, channel, ts_ms, end_ms, text, created_at_us)
                  SELECT ?, 'local', i, i, 'word', 0 FROM n""", call)
    platform.answer_with(TRANSCRIPTS, 500, skip=1)
    backlog.wake()
    daemon.expect_log("uploader: tick failed")
    assert backlog.pending("transcripts") == 220
    backlog.wake()
    backlog.wait_pending(transcripts=0)
    assert batch_sizes(platform, TRANSCRIPTS) == [50] * 6 + [20] and len(ada.transcripts) == 270


def test_a_broken_exchange_stamps_nothing(daemon, platform, ada, backlog):
    call, _ = backlog.recorded_call(ada, audio := random.randbytes(100_000))
    (recording,), = daemon.sql("SELECT id FROM artifacts")
    # The platform says that it holds the audio, but not where.
    unstored = {"accepted": 1, "skipped": 0, "items": [{"sourceId": recording, "r2Key": None, "bytesUploaded": True}]}

    def refuse_stamps(table):
        daemon.sql(f"CREATE TRIGGER refuse_{table} BEFORE UPDATE OF synced_at ON {table} "
                   "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")

    # The last column is what the calls uploader's warning says.
    for break_calls, break_recordings, calls_failure in [
        (lambda: platform.drop(CALLS, at="answer"), lambda: platform.drop(AUDIO, at="body"), "err="),
        (lambda: platform.answer_with(CALLS, 200, "<html>"), lambda: platform.answer_with(AUDIO, 500), "err="),
        (lambda: platform.answer_with(CALLS, 200, b" " * (33 << 20)),
         lambda: platform.answer_with(RECORDINGS, 200, {"accepted": 1, "items": []}), "err="),
        (lambda: platform.answer_with(CALLS, 200, {"accepted": 1, "skipped": -1}),
         lambda: platform.answer_with(RECORDINGS, 200, unstored), "err="),
        (lambda: platform.answer_with(CALLS, 200, "[" * 100_000), lambda: platform.drop(AUDIO, at="answer"), "err="),
        (lambda: refuse_stamps("calls"), lambda: refuse_stamps("artifacts"), "err=marking calls synced: disk trouble"),
    ]:
        break_calls()
        break_recordings()
        backlog.wake()
        daemon.expect_log("recordings uploader: tick failed")
        assert calls_failure in daemon.expect_log("uploader: tick failed resource=calls")
        assert daemon.sql("SELECT count(synced_at) FROM calls") == [(0,)] and backlog.pending("artifacts") == 1
    for table in "calls", "artifacts":
        daemon.sql(f"DROP TRIGGER refuse_{table}")

    backlog.wake()
    backlog.wait_pending(calls=0, artifacts=0)
    assert call in ada.calls and ada.audio_by_call == {call: audio}
    assert len(platform.received(AUDIO)) == 3, "audio that the platform holds was sent again"


def test_a_redirect_fails_the_upload_and_nothing_goes_where_it_points(daemon, platform, ada, backlog):
    call, _ = backlog.recorded_call(ada, audio := random.randbytes(100_000))
    with Platform() as elsewhere:
        elsewhere.answer_with("*", 200, {"accepted": 1, "skipped": 0}, times=Platform.ALWAYS)
        for status in 302, 303, 307:
            platform.answer_with(CALLS, status, f"{elsewhere.url}/api/voice/calls/sync")
            platform.answer_with(AUDIO, status, f"{elsewhere.url}/bytes")
            backlog.wake()
            for uploader in "uploader: tick failed resource=calls", "recordings uploader: tick failed":
                assert f"err=HTTP {status} from {platform.url}/api/voice/" in daemon.expect_log(uploader)
            assert daemon.sql("SELECT count(synced_at) FROM calls") == [(0,)] and backlog.pending("artifacts") == 1
        assert elsewhere.requests == []

    backlog.wake()
    backlog.wait_pending(calls=0, artifacts=0)
    assert call in ada.calls and ada.audio_by_call == {call: audio}


def seed_calls(daemon, owner, count):
    """Calls of the owner's that ended one after another, as their sourceIds in that order."""
    daemon.sql("""WITH RECURSIVE n(i) AS (VALUES (1) UNION ALL SELECT i + 1 FROM n WHERE i < ?)
                  INSERT INTO calls (id, account_id, direction, party, ring_at, ring_at_us, end_at, end_at_us,
                                     disposition, end_reason, owner_account_id)
                  SELECT printf('00000000-0000-4000-8000-%012d', i), ?, 'inbound', 'alice', ?, 0, ?, i, 'missed',
                         'missed', ? FROM n WHERE ? > 0""", count, LINE, at(0), at(1), owner, count)
    return [f"00000000-0000-4000-8000-{i:012d}" for i in range(1, count + 1)]


def test_calls_made_while_the_account_is_refused_arrive_once_it_ends_and_each_tick_costs_a_few_requests(
        daemon, platform, ada, backlog):
    # Each wake makes a call. Before the platform has taken any, a few of the pending calls go alone, whether one
    # waits or 120 more do; none that the platform holds goes again.
    for waiting, most in (0, 10), (120, 10):
        seed_calls(daemon, ada.id, waiting)
        refusal = platform.answer_with(CALLS, 403, "plan limit reached", times=platform.ALWAYS)
        # The uploader's own ticks come at growing intervals.
        for retry_in in 30, 60, 120:
            sent = len(platform.received(CALLS))
            backlog.wake()
            warning = daemon.expect_log("uploader: tick failed resource=calls")
            assert "the platform refuses every upload of this account: HTTP 403" in warning and "plan limit" in warning
            assert warning.endswith(f" retry_in_s={retry_in}") and len(platform.received(CALLS)) - sent <= most
        refusal.release()
        # The uploader now waits two minutes for a tick of its own, so this one sends them all.
        backlog.wake()
        backlog.wait_pending(calls=0)
    assert len(ada.calls) == 4 + 124 and "platform refused an item" not in daemon.log_text


@pytest.mark.parametrize("calls, refused, most_requests", [
    (100, range(50), 75),
    (120, [*range(10), *range(110, 120)], 60),
    (4000, range(0, 4000, 2), 4000 + 80 + 60),
    (10_000, [6_543], 213),
], ids=["50 refused, then 50 sound", "ten refused at each end", "every other one refused", "one among 10,000"])
def test_refused_calls_hold_back_none_of_the_others(daemon, platform, ada, backlog, calls, refused, most_requests):
    ids = seed_calls(daemon, ada.id, calls)
    platform.refused.update(ids[index] for index in refused)
    backlog.wake()
    # Within two ticks: the uploader's own comes 30 s after this one.
    until(lambda: backlog.pending("calls") == len(refused), "the sound calls to be stamped", timeout=60)
    # Each is written once the search of its chunk has ended.
    until(lambda: daemon.log_text.count("uploader: platform refused an item — trying it again later") == len(refused),
          "a warning for each refused call")
    assert platform.refused.isdisjoint(ada.calls) and len(ada.calls) == calls + 1 - len(refused)
    assert len(platform.received(CALLS)) <= most_requests


def test_unreadable_recordings_stay_pending_and_hold_up_no_other(daemon, ada, backlog):
    # More than one listing holds.
    unreadable = [backlog.recorded_call(ada)[1] for _ in range(41)]
    for file in unreadable:
        file.unlink()
        file.mkdir()
    backlog.recorded_call(ada)[1].unlink()
    sound, _ = backlog.recorded_call(ada)
    daemon.sql("UPDATE artifacts SET created_at_us = rowid")
    backlog.wake()
    backlog.wait_pending(artifacts=41)
    daemon.expect_log("recording WAV missing on disk — marking synced to stop retrying")
    assert list(ada.audio_by_call) == [sound]

    unreadable[0].rmdir()
    unreadable[0].write_bytes(b"RIFF")
    backlog.wake()
    backlog.wait_pending(artifacts=40)
    assert len(ada.audio) == 2


def test_rows_whose_ids_are_no_uuids_are_left_out_with_one_warning(daemon, ada, backlog):
    nil = str(uuid.UUID(int=0))
    backlog.line(backlog.call(owner=ada.id, id="no uuid"))
    call, _ = backlog.recorded_call(ada)
    daemon.sql("UPDATE artifacts SET id = 'no uuid either'")
    # Nor is a line whose side is unknown, and it holds up no other.
    backlog.line(call, channel="LOCAL")
    backlog.line(call)
    for _ in range(2):
        backlog.recorded_call(ada)
        backlog.wake()
        backlog.wait_pending(calls=1, transcripts=2, artifacts=1)
    assert nil not in ada.calls and nil not in ada.recordings and list(ada.transcripts) == ["3"]
    assert len(ada.audio) == 2
    for table, row in ("calls", "no uuid"), ("transcripts", "1"), ("transcripts", "2"), ("artifacts", "no uuid either"):
        assert daemon.log_text.count(f"leaving out a stored row that cannot be read table={table} row={row} ") == 1


def new_record(backlog, ada, resource):
    """One record for the upload of `resource`, as its sourceId; "audio" is a recording whose bytes are at stake."""
    if resource == "calls":
        return backlog.call(owner=ada.id)
    if resource == "transcripts":
        backlog.line(backlog.call(owner=ada.id))
        return str(backlog.daemon.sql("SELECT max(id) FROM transcripts")[0][0])
    call, _ = backlog.recorded_call(ada)
    return backlog.daemon.sql("SELECT id FROM artifacts WHERE call_id = ?", call)[0][0]


@pytest.mark.parametrize("resource", ["calls", "transcripts", "recordings", "audio"])
def test_a_record_that_the_platform_refuses_waits_and_goes_again_without_a_restart(daemon, platform, ada, backlog,
                                                                                  resource):
    table = {"calls": "calls", "transcripts": "transcripts"}.get(resource, "artifacts")
    records = first, refused, last = [new_record(backlog, ada, resource) for _ in range(3)]
    pattern = f"PUT */{refused}/bytes" if resource == "audio" else f"POST /api/voice/{resource}/sync"
    uploaded = ada.audio if resource == "audio" else getattr(ada, resource)

    def pending(ids):
        return [id for id in ids if daemon.sql(f"SELECT synced_at IS NULL FROM {table} WHERE id = ?", id) == [(1,)]]

    def offers():
        if resource == "audio":
            return len(platform.received(pattern))
        return sum(refused in [item["sourceId"] for item in r.json()["items"]] for r in platform.received(pattern))

    # Being told to wait is no refusal: everything waits.
    platform.answer_with(pattern, 429)
    backlog.wake()
    daemon.expect_log("tick failed")
    assert pending(records) == records

    if resource == "audio":
        refusal = platform.answer_with(pattern, 422, f"invalid item {refused}", times=platform.ALWAYS)
    else:
        platform.refused.add(refused)
    backlog.wake()
    until(lambda: pending(records) == [refused], "the others to be stamped")
    assert first in uploaded and last in uploaded and refused not in uploaded
    warning = daemon.expect_log("platform refused an item — trying it again later")
    assert refused in warning and "422" in warning and f"invalid item {refused}" in warning

    # It waits a tick, and the records made meanwhile go at once.
    offered = offers()
    for _ in range(2):
        later = new_record(backlog, ada, resource)
        backlog.wake()
        until(lambda: not pending([later]), "the later record to be stamped")
    assert offers() == offered and pending(records) == [refused]

    # Mended, it goes up at the uploader's own tick, without a restart.
    refusal.release() if resource == "audio" else platform.refused.discard(refused)
    until(lambda: not pending(records), "the refused record to be stamped", timeout=45)
    assert refused in uploaded and offers() == offered + 1
    assert daemon.log_text.count("trying it again later") == 1


@pytest.mark.parametrize("interruption", ["switch off", "shutdown", "crash"])
def test_an_interrupted_upload_is_aborted_and_completed_later(daemon, platform, ada, backlog, interruption):
    call, _ = backlog.recorded_call(ada, audio := random.randbytes(24_000_000))
    stall = platform.stall(AUDIO, at="body")
    backlog.wake()
    stall.wait_reached()
    if interruption == "switch off":
        switch_sync(daemon, False)
        daemon.expect_log("cloud-sync setting changed — restarting recordings supervisor")
    elif interruption == "shutdown":
        daemon.stop()
    else:
        daemon.kill()
    assert backlog.pending("artifacts") == 1 and "tick failed" not in daemon.log_text

    # The first request is still held, so this one can only follow if that was given up.
    if interruption == "switch off":
        switch_sync(daemon, True)
    else:
        platform.sign_in(daemon.start())
        backlog.wake()
    platform.wait_until(lambda: ada.audio_by_call == {call: audio}, timeout=20)
    backlog.wait_pending(artifacts=0)


def test_nothing_leaves_while_sync_is_off(daemon, platform, backlog):
    switch_sync(daemon, False)
    # The supervisors read the setting on the control strand as soon as they hear of it, so their reads are queued
    # before this one. Then it is turned on unannounced: only a change of the setting, or a while, would have it read
    # again; a sign-in does not.
    daemon.get("/settings/cloud-sync")
    daemon.sql("UPDATE cloud_sync_settings SET enabled = 1")
    platform.sign_in(daemon)
    backlog.wake()
    daemon.post("/platform/refresh")
    daemon.stop()
    assert "starting platform" not in daemon.log_text
    assert not platform.received("*/sync") and not platform.received("GET /api/voice/*")


def test_a_setting_that_cannot_be_read_counts_as_off_until_sync_is_turned_on(daemon, platform, backlog):
    switch_sync(daemon, False)
    daemon.stop()
    with unreadable(daemon, "cloud_sync_settings"):
        daemon.start()
        for _ in range(4):
            daemon.expect_log("reading cloud-sync pref — counting it as off")
        # While off, a supervisor listens only for the setting: none of these has it read again.
        ada = platform.sign_in(daemon)
        call = backlog.call(owner=ada.id)
        backlog.wake()
        daemon.post("/platform/refresh")
        assert daemon.get("/settings/cloud-sync").status == 500
    assert "starting platform" not in daemon.log_text
    assert not platform.received("*/sync") and not platform.received("GET /api/voice/*")

    switch_sync(daemon, True)
    backlog.wait_pending(calls=0)
    assert call in ada.calls
    # Had the unread setting let an uploader start, turning sync on would have restarted it.
    assert daemon.log_text.count("starting platform call-history uploader") == 1


def test_the_third_401_without_a_success_stops_the_uploader_until_it_is_started_anew(daemon, platform, ada, backlog):
    for status, line in [(401, "attempts=1"), (401, "attempts=2"), (200, None), (401, "attempts=1"),
                         (500, "tick failed"), (401, "attempts=2"), (401, "attempts=3")]:
        assert "stopping after repeated 401s" not in daemon.log_text
        if line:
            platform.answer_with(CALLS, status)
        backlog.wake()
        daemon.expect_log(line) if line else backlog.wait_pending(calls=0)
    daemon.expect_log("uploader: stopping after repeated 401s; a fresh sign-in will spawn a new uploader")
    daemon.expect_log("call-history uploader exited; will retry after sign-in")

    platform.sign_in(daemon)
    backlog.wake()
    backlog.wait_pending(calls=0)


@pytest.mark.parametrize("sign_out_first", [False, True])
def test_uploads_follow_the_user(daemon, platform, ada, backlog, sign_out_first):
    stall = platform.stall(CALLS)
    backlog.wake()
    stall.wait_reached()
    if sign_out_first:
        daemon.delete("/platform/session")
        daemon.expect_log("platform session changed — restarting supervisor loop")
    call = backlog.call(owner=platform.user("bob").id)
    bob = platform.sign_in(daemon, "bob")
    platform.wait_until(lambda: list(bob.calls) == [call], timeout=20)
    backlog.wait_pending(calls=1)
    assert len(platform.received(CALLS)) == 2


def test_what_tells_an_accounts_refusal_is_the_users_own(daemon, platform, ada, backlog):
    backlog.wake()
    backlog.wait_pending(calls=0)
    bob = platform.sign_in(daemon, "bob")
    platform.answer_with(CALLS, 403, "plan limit reached", times=platform.ALWAYS)
    backlog.call(owner=bob.id)
    backlog.wake()
    daemon.expect_log("the platform refuses every upload of this account")
    sent_as_bob = [request.json()["items"] for request in platform.received(CALLS) if platform.tokens[request.token] is bob]
    assert sent_as_bob and not set(ada.calls) & {item["sourceId"] for items in sent_as_bob for item in items}


def test_a_new_token_of_the_same_user_aborts_the_upload_that_carries_the_old_one(daemon, platform, ada, backlog):
    stall = platform.stall(CALLS)
    backlog.wake()
    stall.wait_reached()
    platform.sign_in(daemon)
    daemon.expect_log("platform session changed — restarting supervisor loop")
    backlog.wait_pending(calls=0)
    old, new = (request.token for request in platform.received(CALLS))
    assert old != new and platform.tokens[new] is ada


def test_an_account_that_the_platform_refuses_waits_and_goes_again_and_holds_back_no_other(daemon, platform, ada):
    def save(line):
        assert daemon.post("/settings/accounts", dict(
            id=line, enabled=False, display_name="Office", username="ada", domain="example.test", password="hunter2",
            port=5070, transport="tcp", sync_policy="config")).status == 200

    def stamped(line):
        return daemon.sql("SELECT synced_at IS NOT NULL FROM accounts WHERE id = ?", line) == [(1,)]

    refused, sound = str(uuid.uuid4()), str(uuid.uuid4())
    platform.refused.add(refused)
    # Alone, and before the platform has taken anything, it tells nothing of whom the refusal concerns.
    save(refused)
    assert "refuses every upload of this account" in daemon.expect_log("uploader: tick failed resource=accounts")
    save(sound)
    until(lambda: stamped(sound), "the sound account's stamp")
    warning = daemon.expect_log("uploader: platform refused an item — trying it again later resource=accounts")
    assert refused in warning and "422" in warning and not stamped(refused)

    platform.refused.discard(refused)
    until(lambda: stamped(refused), "the refused account's stamp", timeout=45)
    assert list(ada.accounts) == [sound, refused]


def test_a_synced_account_goes_up_without_its_password_and_so_does_every_later_state(daemon, platform, ada):
    def account(**other):
        return dict(enabled=False, display_name="Office", username="ada", domain="example.test", password="hunter2",
                    port=5070, transport="tcp", sync_policy="config_secret") | other

    def stored():
        return daemon.sql("SELECT synced_at IS NOT NULL FROM accounts WHERE id = ?", line)

    daemon.post("/settings/accounts", account(username="private", sync_policy="local")).json
    stall = platform.stall(ACCOUNTS, at="answer")
    line = str(uuid.uuid4())
    daemon.post("/settings/accounts", account(id=line)).json
    stall.wait_reached()
    assert ada.accounts == {line: dict(
        sourceId=line, enabled=False, displayName="Office", username="ada", domain="example.test", port=5070,
        transport="tcp", registerExpires=60, disclosureEnabled=True, updatedAt=ada.accounts[line]["updatedAt"],
        schemaVersion=1)}

    daemon.put(f"/settings/accounts/{line}", account(display_name="Changed in mid-upload")).json
    stall.release()
    until(lambda: stored() == [(1,)], "the stamp")
    assert ada.accounts[line]["displayName"] == "Changed in mid-upload"

    daemon.delete(f"/settings/accounts/{line}")
    until(lambda: not stored(), "the end of the tombstone")
    assert ada.accounts[line]["deletedAt"] == ada.accounts[line]["updatedAt"]


@pytest.mark.parametrize("slow, seconds", [("trickles", 35), ("trickles", 100), ("is silent", 40)])
def test_a_platform_that_is_slow_but_keeps_answering_is_waited_for(daemon, platform, backlog, slow, seconds):
    ada = platform.user()
    ada.publish_flow("f", "")
    for pattern in "GET /api/me", CALLS, FLOWS:
        platform.trickle(pattern, lasting=seconds) if slow == "trickles" else platform.silence(pattern, seconds)
    began = time.monotonic()
    platform.sign_in(daemon, timeout=seconds + PATIENCE)
    backlog.call(owner=ada.id)
    backlog.wake()
    until(lambda: backlog.pending("calls") == 0, "the stamp", timeout=seconds + PATIENCE)
    until(lambda: daemon.sql("SELECT id FROM flow_definitions") == [("f",)], "the flow", timeout=PATIENCE)
    assert time.monotonic() - began > 2 * seconds
    assert len(ada.calls) == 2 and len(platform.received(CALLS)) == len(platform.received(FLOWS)) == 1

    # Shutting down aborts an answer that is still coming.
    answer = platform.trickle(CALLS, lasting=seconds) if slow == "trickles" else platform.silence(CALLS, seconds)
    backlog.wake()
    answer.wait_reached()
    began = time.monotonic()
    daemon.stop()
    assert time.monotonic() - began < 15


def test_a_plan_limit_that_takes_what_the_platform_holds_costs_a_few_requests_a_tick(daemon, platform, ada, backlog):
    # The platform holds a call, and would take it again; it takes no new one.
    held = backlog.call(owner=ada.id)
    backlog.wake()
    backlog.wait_pending(calls=0)
    seed_calls(daemon, ada.id, 300)
    platform.plan_limit = True
    for _ in range(3):
        sent = len(platform.received(CALLS))
        backlog.wake()
        assert "HTTP 403" in daemon.expect_log("the platform refuses every upload of this account")
        requests = platform.received(CALLS)[sent:]
        assert 2 <= len(requests) <= 10
        assert not any(held in [item["sourceId"] for item in request.json()["items"]] for request in requests)
    platform.plan_limit = False
    # This tick, or the uploader's own after it.
    backlog.wake()
    until(lambda: backlog.pending("calls") == 0, "every call to be stamped", timeout=60)
    # Each wake makes a call.
    assert len(ada.calls) == 2 + 300 + 4 and "platform refused an item" not in daemon.log_text


def test_a_platform_that_refuses_a_row_sent_again_gets_every_sound_row(daemon, platform, ada, backlog):
    backlog.wake()
    backlog.wait_pending(calls=0)
    platform.refuses_again = True
    ids = seed_calls(daemon, ada.id, 120)
    platform.refused.add(ids[30])
    backlog.wake()
    until(lambda: backlog.pending("calls") == 1, "the sound calls to be stamped", timeout=60)
    assert len(ada.calls) == 2 + 119 and ids[30] not in ada.calls
    assert ids[30] in daemon.expect_log("uploader: platform refused an item — trying it again later")


@pytest.mark.parametrize("change", ["renamed", "deleted"])
def test_a_change_made_on_another_device_is_not_undone_by_a_save_that_the_platform_refuses(daemon, platform, ada,
                                                                                          change):
    def save(line):
        assert daemon.post("/settings/accounts", dict(
            id=line, enabled=False, display_name="Office", username="ada", domain="example.test", password="hunter2",
            sync_policy="config")).status == 200

    line, refused = str(uuid.uuid4()), str(uuid.uuid4())
    save(line)
    until(lambda: line in ada.accounts, "the upload")
    until(lambda: daemon.sql("SELECT synced_at IS NOT NULL FROM accounts WHERE id = ?", line) == [(1,)], "the stamp")
    elsewhere = dict(ada.accounts[line], updatedAt="2099-01-01T00:00:00Z")
    elsewhere |= dict(displayName="Renamed elsewhere") if change == "renamed" else dict(deletedAt=elsewhere["updatedAt"])
    ada.accounts[line] = elsewhere
    platform.refused.add(refused)
    save(refused)
    until(lambda: any(request.status == 422 for request in platform.received(ACCOUNTS)), "the refusal")
    # The tick ends with the account's refusal, or it sets the account aside.
    until(lambda: re.search("tick failed resource=accounts|refused an item", daemon.log_text), "the end of the tick")
    assert ada.accounts[line] == elsewhere and refused not in ada.accounts


def test_a_new_call_behind_sixty_that_the_platform_refuses_goes_up_at_the_first_tick(daemon, platform, ada, backlog):
    ids = seed_calls(daemon, ada.id, 61)
    platform.refused.update(ids[:60])
    backlog.wake()
    platform.wait_until(lambda: ids[60] in ada.calls)
    daemon.expect_log("uploader: tick failed resource=calls")
    assert len(platform.received(CALLS)) <= 60


@pytest.mark.parametrize("answered", ["head", "request"], ids=["413 before the body", "413 after the body"])
def test_a_recording_that_the_platform_refuses_is_sent_once_a_tick_and_holds_back_none(daemon, platform, ada, backlog,
                                                                                       answered):
    large, _ = backlog.recorded_call(ada, random.randbytes(24_000_000))
    (recording,), = daemon.sql("SELECT id FROM artifacts")
    small = [backlog.recorded_call(ada, random.randbytes(1000))[0] for _ in range(9)]
    daemon.sql("UPDATE artifacts SET created_at_us = rowid")
    platform.answer_with(f"PUT */{recording}/bytes", 413, "too large", at=answered, times=platform.ALWAYS)
    backlog.wake()
    assert recording in daemon.expect_log("recordings uploader: platform refused an item — trying it again later")
    assert set(ada.audio_by_call) == set(small) and backlog.pending("artifacts") == 1
    assert len(platform.received(f"PUT */{recording}/bytes")) == 1
