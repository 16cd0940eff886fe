"""What cloud sync brings down from the platform: SIP accounts, published flows and their audio."""

import itertools
import re
import time
import uuid
from pathlib import Path

import pytest

from support.audio import Sound, tone
from support.daemon import BUILD
from support.flows import Flow, greeting, hangup
from support.line import Line
from support.waiting import PATIENCE, until

FLOWS = "GET /api/voice/flows/published"
PULLED = "platform pull finished"
UPLOADING = "starting platform accounts uploader"


def start_daemon(idle_daemon):
    # The end of a pull is told at the debug level.
    idle_daemon.env["TARNVEL_LOG"] = "info,tarnvel_voice::sync=debug"
    return idle_daemon.start()


@pytest.fixture
def daemon(idle_daemon):
    return start_daemon(idle_daemon)


@pytest.fixture
def ada(platform):
    return platform.user()


@pytest.fixture
def pull(daemon, platform):
    """Runs the pull legs to their end: the first time by signing in."""

    def run(timeout=PATIENCE):
        if platform.tokens:
            daemon.post("/platform/refresh")
        else:
            platform.sign_in(daemon)
        daemon.expect_log(PULLED, timeout)

    return run


def add_account(user, **other):
    item = dict(sourceId=str(uuid.uuid4()), enabled=True, displayName="Office", username="ada", domain="example.test",
                transport="udp", registerExpires=120, disclosureEnabled=False, updatedAt="2025-03-01T13:00:00+01:00")
    item |= other
    user.accounts[item["sourceId"]] = item
    return item


def stored_flows(daemon):
    return daemon.sql("SELECT id, version FROM flow_definitions ORDER BY id")


def cached_files(daemon):
    root = daemon.data_dir / "flow_assets"
    return {str(file.relative_to(root)): file.read_bytes() for file in root.rglob("*") if file.is_file()}


def test_accounts_are_merged_all_or_nothing_and_not_sent_back(daemon, ada, pull):
    office = add_account(ada, authUsername="a", server="sip.example.test", port=5070, transport="tcp", keepaliveSecs=9,
                         schemaVersion=1.5, extras={"x": [None]})
    add_account(ada, sourceId="no uuid", schemaVersion=-1)
    broken = add_account(ada, transport="tls")
    ada.publish_flow("f", "")
    pull()
    assert "listing accounts from platform" in daemon.expect_log("pulling SIP account config failed")
    assert daemon.get("/settings/accounts").json == [] and stored_flows(daemon) == [("f", 1)]

    del ada.accounts[broken["sourceId"]]
    pull()
    daemon.events.expect("data_changed", entity="accounts")
    (account,) = daemon.get("/settings/accounts").json
    assert dict(id=office["sourceId"], display_name="Office", username="ada", domain="example.test", auth_username="a",
                server="sip.example.test", port=5070, transport="tcp", register_expires=120, keepalive_secs=9,
                disclosure_enabled=False, sync_policy="config", backed_up=True).items() <= account.items()
    assert daemon.sql("SELECT updated_at_us FROM accounts") == [(1740830400 * 10**6,)]

    # Not RFC 3339, so no later than the local row.
    office |= dict(displayName="Overwritten", updatedAt="2099-03-01 13:00:00Z")
    pull()
    assert daemon.get("/settings/accounts").json[0]["display_name"] == "Office"


def test_lines_follow_what_a_pull_has_disabled_deleted_or_enabled(daemon, kamailio, ada, pull):
    pull()
    lines = disabled, deleted, kept = [Line(daemon, kamailio, user, sync_policy="config") for user in "abc"]
    for line in lines:
        line.expect_state("registered")
    until(lambda: all(account["backed_up"] for account in daemon.get("/settings/accounts").json), "the upload")

    ada.accounts[disabled.id] |= dict(enabled=False, updatedAt="2099-01-01T00:00:00Z")
    ada.accounts[deleted.id] |= dict(deletedAt="now", updatedAt="2099-01-01T00:00:00Z")
    ada.accounts[kept.id] |= dict(deletedAt="before our last change", updatedAt="2001-01-01T00:00:00Z")
    pull()
    disabled.expect_state("stopped")
    deleted.expect_state("stopped")
    states = {account["id"]: account["state"] for account in daemon.get("/settings/accounts").json}
    assert states == {disabled.id: "stopped", kept.id: "registered"}

    ada.accounts[disabled.id] |= dict(enabled=True, updatedAt="2099-01-02T00:00:00Z")
    pull()
    disabled.expect_state("registered")


def test_flows_are_mirrored_page_by_page_with_their_audio(daemon, platform, ada, pull):
    # A time is kept to the microsecond, in any year that RFC 3339 can write.
    times = {"a": "2024-05-01T12:00:00+02:00", "b": "2024-05-01 10:00:00", "c": "yesterday",
             "d": "2500-01-01T00:00:00.0000009Z"}
    for flow, published_at in times.items():
        ada.publish_flow(flow, f"id: {flow}", assets={"hello.wav": flow.encode()}, published_at=published_at)
    # What only describes an asset is not looked at.
    ada.manifests["a", 1][0] |= dict(format=None, durationMs="long")
    pull()
    daemon.events.expect("data_changed", entity="flows")
    assert [request.query for request in platform.received(FLOWS)] == ["", "after=b"]
    assert daemon.sql("SELECT yaml, owner_account_id, updated_at_us / 1000000 FROM flow_definitions ORDER BY id") == [
        ("id: a", ada.id, 1714557600), ("id: b", ada.id, 1714557600), ("id: c", ada.id, 0),
        ("id: d", ada.id, 16725225600)]
    assert cached_files(daemon) == {f"{flow}/1/hello.wav": flow.encode() for flow in times}
    assert daemon.shared_files() == []

    pull()
    assert daemon.log_text.count("pulled ") == 2 and len(platform.received("GET */bytes")) == 4

    del ada.flows["a"]
    ada.publish_flow("b", "id: b", version=2, assets={"hello.wav": b"new"})
    pull()
    daemon.expect_log("cached=3 changed=1 pruned=1")
    assert stored_flows(daemon) == [("b", 2), ("c", 1), ("d", 1)] and cached_files(daemon)["b/2/hello.wav"] == b"new"


def test_a_listing_that_does_not_end_well_keeps_what_came_and_prunes_nothing(daemon, platform, ada, pull):
    ada.publish_flow("old", "")
    pull()
    ada.flows.clear()
    for flow in "abc":
        ada.publish_flow(flow, "")
    for break_listing, kept in [
        (lambda: platform.answer_with(FLOWS, 500, skip=1), [("a", 1), ("b", 1), ("old", 1)]),
        (lambda: platform.answer_with(FLOWS, 200, {"items": [ada.flows["c"]], "nextAfter": ""}, times=platform.ALWAYS),
         [("a", 1), ("b", 1), ("c", 1), ("old", 1)]),
    ]:
        break_listing()
        pull()
        warning = daemon.expect_log("pulling call-flow definitions failed")
        assert "listing published flows from platform" in warning and " changed=" in warning
        assert stored_flows(daemon) == kept
        daemon.events.expect("data_changed", entity="flows")
    # Once, for the first pull: a listing that failed says so in its warning alone.
    assert daemon.log_text.count("pulled call-flow definitions from platform") == 1


def test_an_account_of_a_thousand_and_one_flows_served_one_a_page_keeps_them_all(daemon, platform, ada, pull):
    platform.flows_per_page = 1
    ada.publish_flow("last", "")
    pull()
    for number in range(1000):
        ada.publish_flow(f"f{number:04}", "")
    pull(timeout=120)
    daemon.expect_log("pulled call-flow definitions from platform cached=1001 changed=1000 pruned=0")
    assert len(stored_flows(daemon)) == 1001 and "failed" not in daemon.log_text


def resident_peak_kib(daemon):
    status = Path(f"/proc/{daemon.process.pid}/status").read_text()
    return int(re.search(r"^VmHWM:\s+(\d+) kB$", status, re.M)[1])


def test_a_listing_of_ten_pages_of_30_mb_is_stored_page_by_page(idle_daemon, platform, ada):
    # What a sanitizer holds back of the freed memory is not the daemon's.
    idle_daemon.env["ASAN_OPTIONS"] = idle_daemon.env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    daemon = start_daemon(idle_daemon)
    started = resident_peak_kib(daemon)
    platform.flows_per_page = 10
    for number in range(100):
        ada.publish_flow(f"f{number:02}", "#" * 3_000_000)
    platform.sign_in(daemon)
    # A sanitizer's build reads the 300 MB for minutes.
    daemon.expect_log(PULLED, timeout=900)
    assert len(stored_flows(daemon)) == 100
    # A release build starts at about 20 MB: it stays under 150. The thread sanitizer's shadow of every address that
    # the process has touched counts as resident too, and says nothing of what the daemon holds.
    if "TARNVEL_SANITIZE:STRING=thread" not in (BUILD / "CMakeCache.txt").read_text():
        assert resident_peak_kib(daemon) - started < 120_000


def test_a_listing_that_never_ends_is_cut_off_and_what_follows_it_runs(daemon, platform, ada):
    cursors = itertools.count()
    platform.answer_with(FLOWS, 200, lambda _: {"items": [], "nextAfter": f"c{next(cursors)}"}, times=platform.ALWAYS)
    platform.sign_in(daemon)
    line = str(uuid.uuid4())
    daemon.post("/settings/accounts", dict(id=line, enabled=False, display_name="Office", username="ada",
                                           domain="example.test", password="hunter2", sync_policy="config"))
    warning = daemon.expect_log("pulling call-flow definitions failed")
    assert "listing published flows from platform: the platform listed 1000 pages in a row without a flow" in warning
    daemon.expect_log(PULLED)
    platform.wait_until(lambda: line in ada.accounts)
    assert len(platform.received(FLOWS)) == 1000


def test_audio_that_is_corrupt_or_badly_named_is_skipped_and_tried_again(daemon, platform, ada, pull):
    ada.publish_flow("f", "", assets={"../../me": b"x", "..": b"x", "corrupt.wav": b"right", "good.wav": b"good"})
    ada.assets["f", 1, "corrupt.wav"] = b"wrong"
    ada.publish_flow("../g", "", assets={"good.wav": b"good"})
    ada.publish_flow("e", "")
    del ada.manifests["e", 1]
    pull()
    for line in ("could not scope flow asset cache — skipping", "listing frozen assets failed — skipping this flow",
                 "invalid asset ref", "content hash mismatch (manifest ", "downloaded=1 failed=3"):
        daemon.expect_log(line)
    assert cached_files(daemon) == {"f/1/good.wav": b"good"}
    assert [request.path.split("/")[-2] for request in platform.received("GET */bytes")] == ["corrupt.wav", "good.wav"]

    ada.assets["f", 1, "corrupt.wav"] = b"right"
    pull()
    assert cached_files(daemon)["f/1/corrupt.wav"] == b"right"
    for _ in range(2):
        daemon.events.expect("data_changed", entity="flows")


def test_switching_sync_off_aborts_a_pull_and_still_announces_what_it_stored(daemon, platform, ada):
    ada.publish_flow("f", "", assets={"hello.wav": b"hello"})
    stall = platform.stall("GET */bytes")
    platform.sign_in(daemon)
    stall.wait_reached()
    daemon.put("/settings/cloud-sync", {"enabled": False})
    daemon.events.expect("data_changed", entity="flows", timeout=20)
    daemon.stop()
    assert not cached_files(daemon) and "failed" not in daemon.log_text and PULLED not in daemon.log_text


def test_a_clip_of_40_mib_is_cached_once_and_plays(daemon, platform, ada, pull):
    sound = Sound(tone(480).samples * 437)
    flow = Flow(hello=greeting(sound, then="end"), end=hangup())
    flow.publish(ada)
    assert len(flow.clips["hello"]) > 40 << 20
    pull()
    assert cached_files(daemon) == {"reception/1/hello": flow.clips["hello"]}
    assert daemon.shared_files() == []
    played = daemon.get("/flows/reception/assets/hello")
    assert played.status == 200 and len(played.body) >= 4 * len(sound.samples)

    pull()
    assert len(platform.received("GET */bytes")) == 1


@pytest.mark.parametrize("slow", ["listing", "clip"])
def test_a_slow_pull_holds_up_no_line_of_the_upload(daemon, platform, ada, slow):
    if slow == "listing":
        cursors = itertools.count()
        platform.answer_with(FLOWS, 200, lambda _: {"items": [], "nextAfter": f"c{next(cursors)}"},
                             times=platform.ALWAYS, delay=25)
    else:
        ada.publish_flow("f", "", assets={"hello.wav": b"eight by"})
        platform.trickle("GET */bytes", pace=3)
    platform.sign_in(daemon)
    daemon.expect_log(UPLOADING)
    line = str(uuid.uuid4())
    began = time.monotonic()
    daemon.post("/settings/accounts", dict(id=line, enabled=False, display_name="Office", username="ada",
                                           domain="example.test", password="hunter2", sync_policy="config"))
    platform.wait_until(lambda: line in ada.accounts)
    assert time.monotonic() - began < 5 and PULLED not in daemon.log_text

    if slow == "clip":
        daemon.expect_log(PULLED, timeout=60)
        assert cached_files(daemon) == {"f/1/hello.wav": b"eight by"}


def test_a_clip_larger_than_its_manifest_says_is_cut_off_at_its_first_byte_past_it(daemon, platform, ada, pull):
    ada.publish_flow("f", "", assets={"hello.wav": b"h" * 1000, "later.wav": b"later"})
    ada.assets["f", 1, "hello.wav"] = b"h" * (256 << 20)
    pull()
    warning = daemon.expect_log("caching frozen asset failed")
    assert "asset=hello.wav" in warning and "larger than the 1000 bytes that its manifest declares" in warning
    assert cached_files(daemon) == {"f/1/later.wav": b"later"}
    # What the platform got out before the daemon gave up, the sockets' buffers included.
    (clip, _) = platform.received("GET */bytes")
    assert clip.sent < 32 << 20


@pytest.mark.parametrize("clip, lasting, piece, comes", [(20, 500, 1, False), (512 << 10, 40, 8 << 10, True)],
                         ids=["a trickle of 20 bytes", "512 KiB in 40 s"])
def test_a_clip_has_as_long_as_its_size_needs(daemon, platform, ada, clip, lasting, piece, comes):
    ada.publish_flow("f", "", assets={"hello.wav": b"h" * clip})
    platform.trickle("GET */bytes", lasting=lasting, piece=piece)
    began = time.monotonic()
    platform.sign_in(daemon)
    daemon.expect_log(PULLED, timeout=lasting + PATIENCE)
    if comes:
        assert cached_files(daemon) == {"f/1/hello.wav": b"h" * clip} and time.monotonic() - began > lasting
    else:
        assert "downloading frozen asset bytes" in daemon.expect_log("caching frozen asset failed")
        assert time.monotonic() - began < 30 + PATIENCE and not cached_files(daemon)
