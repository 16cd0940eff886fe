"""The stored flows, their clips and the lines' flow settings over the API, on flows seeded into the daemon's files."""

import struct
import uuid

import pytest

from support.audio import tone
from support.tables import BAD_SHAPE, changes, check, refusing, unreadable

LINE = str(uuid.uuid4())
HEAD = "schema_version: 1\nid: doc\nname: Doc\nentry: welcome\nnodes:\n"
RECORDED = HEAD + """
  welcome: {kind: greeting, prompt: {audio: hello, transcript: Hello there}, exits: {next: again}}
  again: {kind: greeting, prompt: {audio: hello}, exits: {next: end}}
  end: {kind: hangup, prompt: {audio: bye}}
"""
PARTLY_TEXT = HEAD + """
  welcome: {kind: greeting, prompt: Hello, exits: {next: end}}
  end: {kind: hangup, prompt: {audio: bye}}
"""
DANGLING = HEAD + "  welcome: {kind: greeting, prompt: {audio: ../../secret}, exits: {next: nowhere}}"


class Flows:
    def __init__(self, daemon):
        self.daemon = daemon
        daemon.sql("UPDATE cloud_sync_settings SET enabled = 0")

    def add(self, flow_id, yaml=RECORDED, clips=(), owner=None, second=0):
        """Gives the flow as the API shows it."""
        self.daemon.sql("INSERT INTO flow_definitions VALUES (?, ?, 'Night', 3, ?, ?)",
                        flow_id, owner, yaml, second * 10**6)
        for name in clips:
            tone(440, seconds=0.1, rate=8000).write(self.clip(flow_id, name))
        return dict(id=flow_id, **{"owner_account_id": owner} if owner else {}, name="Night", version=3, yaml=yaml,
                    updated_at=f"1970-01-01T00:00:{second:02}Z")

    def clip(self, flow_id, name):
        folder = self.daemon.data_dir / "flow_assets" / flow_id / "3"
        folder.mkdir(parents=True, exist_ok=True)
        return folder / name


@pytest.fixture
def flows(daemon):
    return Flows(daemon)


def valid(recorded=True, missing=(), ready=False, unplayable=()):
    return {"status": dict(valid=True, errors=[], runnable=recorded, playable=recorded and not unplayable,
                           missing_assets=missing, ready=ready, unplayable_assets=unplayable)}


def line_view(enabled, flow_id, *blockers):
    bound = {} if flow_id is None else {"active_flow_id": flow_id}
    return dict(enabled=enabled, **bound, ready=not blockers, blockers=blockers)


def test_flows_are_listed_newest_first_with_what_they_lack(daemon, flows):
    check(daemon, [("GET /flows", 200, [])])
    ready = flows.add("ready", clips=["hello", "bye"], second=1)
    text = flows.add("text", PARTLY_TEXT, ["bye"], second=2)
    partial = flows.add("partial", clips=["hello"], second=2)
    escaping = flows.add("../flow_assets/ready")
    old = flows.add("old") | dict(version=-1)
    daemon.sql("UPDATE flow_definitions SET version = -1 WHERE id = 'old'")
    flows.add("damaged")
    daemon.sql("UPDATE flow_definitions SET name = CAST(X'FF' AS TEXT) WHERE id = 'damaged'")
    spoilt = flows.add("spoilt")
    flows.clip("spoilt", "hello").write_bytes(b"RIFF")
    check(daemon, [("GET /flows", 200, [
        partial | valid(missing=["bye"]),
        text | valid(recorded=False),
        ready | valid(ready=True),
        escaping | valid(missing=["bye", "hello"]),
        old | valid(missing=["bye", "hello"]),
        spoilt | valid(missing=["bye"], unplayable=["hello"]),
    ])])
    daemon.expect_log("leaving out a stored row that cannot be read table=flow_definitions row=damaged")

    with unreadable(daemon, "flow_definitions"):
        check(daemon, [(f"GET /flows{rest}", 500, "no such table") for rest in ("", "/ready", "/ready/assets/bye")])
    daemon.expect_log("list_flow_definitions failed")
    daemon.expect_log("get_flow_definition failed")


def test_a_flow_is_shown_in_detail_as_far_as_it_can_be_read(daemon, flows):
    partial = flows.add("partial", clips=["hello"])
    check(daemon, [
        ("GET /flows/partial", 200, partial | valid(missing=["bye"]) | dict(
            assets=[dict(asset_ref="bye", cached=False, used_by=["end"]),
                    dict(asset_ref="hello", cached=True, used_by=["again", "welcome"], transcript="Hello there")],
            flow=dict(entry="welcome", id="doc", name="Doc", nodes=dict(
                again=dict(kind="greeting", exits=dict(next="end"), prompt=dict(audio="hello")),
                end=dict(kind="hangup", prompt=dict(audio="bye")),
                welcome=dict(kind="greeting", exits=dict(next="again"),
                             prompt=dict(audio="hello", transcript="Hello there")),
            ), schema_version=1, version=1))),
        ("GET /flows/PARTIAL", 404, "flow not found"),
    ])

    for flow_id, yaml, assets, parses in [("broken", "{", [], False), ("dangling", DANGLING, ["../../secret"], True)]:
        flows.add(flow_id, yaml)
        detail = daemon.get(f"/flows/{flow_id}").json
        assert detail["status"].pop("errors")
        assert detail["status"] == dict(valid=False, runnable=False, playable=False, missing_assets=[], ready=False,
                                        unplayable_assets=[])
        assert ([asset["asset_ref"] for asset in detail["assets"]], detail["flow"] is not None) == (assets, parses)


def test_only_a_clip_of_the_flow_is_served(daemon, flows):
    flows.add("night", clips=["hello", "stray", "../../secret"])
    flows.add("dangling", DANGLING, ["hello"])
    flows.add("../flow_assets/night")
    flows.add("broken", "{", ["hello"])
    flows.add("garbled")
    flows.clip("garbled", "hello").write_bytes(b"RIFF")
    flows.add("unreadable")
    flows.clip("unreadable", "hello").mkdir()

    clip = daemon.get("/flows/night/assets/hello")
    assert [clip.headers[f"Content-{name}"] for name in ("Type", "Length", "Disposition")] == [
        "audio/wav", str(len(clip.body)), 'inline; filename="clip.wav"']
    assert struct.unpack_from("<HI6xH", clip.body, 22) == (1, 8000, 32)
    assert max(struct.unpack("<800f", clip.body[-3200:])) > 0.1
    check(daemon, [
        ("GET /flows/day/assets/hello", 404, "flow not found"),
        ("GET /flows/night/assets/bye", 404, "clip not synced to this device"),
        ("GET /flows/night/assets/stray", 404, "no such clip in this flow"),
        ("GET /flows/night/assets/..%2F..%2Fsecret", 404, "no such clip in this flow"),
        ("GET /flows/broken/assets/hello", 404, "no such clip in this flow"),
        ("GET /flows/dangling/assets/..%2F..%2Fsecret", 404, "clip not synced to this device"),
        ("GET /flows/..%2Fflow_assets%2Fnight/assets/hello", 500, "invalid flow id"),
        ("GET /flows/garbled/assets/hello", 422, 'decoding cached flow asset "hello": read WAV: not a RIFF/WAVE file'),
        ("GET /flows/unreadable/assets/hello", 500, 'decoding cached flow asset "hello"'),
    ])


def test_a_line_says_what_keeps_its_flow_from_answering(daemon, flows):
    flows.add("ready", clips=["hello", "bye"])
    flows.add("partial", clips=["hello"])
    flows.add("text", PARTLY_TEXT)
    flows.add("dangling", DANGLING)
    get, put = (f"{method} /settings/accounts/{LINE}/flow" for method in ("GET", "PUT"))
    check(daemon, [(get, 200, line_view(False, None, "disabled", "no_flow"))])
    cases = [
        (True, "", "flow_missing"),
        (False, "pruned", "disabled", "flow_missing"),
        (True, "dangling", "flow_invalid"),
        (True, "text", "flow_not_runnable", "flow_has_text_prompts", "flow_missing_audio"),
        (True, "partial", "flow_missing_audio"),
        (True, None, "no_flow"),
        (False, "ready", "disabled"),
        (True, "ready"),
    ]
    check(daemon, [(put, dict(enabled=case[0], active_flow_id=case[1]), 200, line_view(*case)) for case in cases])

    with refusing(daemon, "UPDATE", "flow_line_settings"):
        check(daemon, [(put, {"enabled": False}, 500, "disk trouble")])
    check(daemon, [
        (put, {"active_flow_id": "text"}, 422, BAD_SHAPE + "missing field `enabled`"),
        ("PUT /settings/accounts/any-text/flow", {"enabled": True}, 200, line_view(True, None, "no_flow")),
        (get, 200, line_view(True, "ready")),
    ])
    assert changes(daemon) == ["flows"] * (len(cases) + 1)


def test_a_user_reaches_only_their_own_flows_and_lines(daemon, flows, platform):
    owners = dict(unclaimed=None, own=platform.user().id, foreign="someone")
    shown = {name: flows.add(name, clips=["hello", "bye"], owner=owner) for name, owner in owners.items()}
    lines = {name: str(uuid.uuid4()) for name in owners}
    for name, owner in owners.items():
        daemon.sql("INSERT INTO accounts (id, enabled, display_name, username, domain, created_at_us, updated_at_us, "
                   "owner_account_id) VALUES (?, 0, '', '', '', 0, 0, ?)", lines[name], owner)

    def expect_only(mine):
        check(daemon, [("GET /flows", 200, [shown[mine] | valid(ready=True)])])
        for name in owners:
            arm = dict(enabled=True, active_flow_id=name)
            blockers = [] if name == mine else ["flow_missing"]
            check(daemon, [(f"PUT /settings/accounts/{lines[mine]}/flow", arm, 200, line_view(True, name, *blockers))])
            if name != mine:
                before = daemon.sql("SELECT * FROM flow_line_settings")
                check(daemon, [
                    (f"GET /flows/{name}", 404, "flow not found"),
                    (f"GET /flows/{name}/assets/hello", 404, "flow not found"),
                    (f"GET /settings/accounts/{lines[name]}/flow", 404, "account not found"),
                    (f"PUT /settings/accounts/{lines[name]}/flow", arm, 404, "account not found"),
                ])
                assert daemon.sql("SELECT * FROM flow_line_settings") == before

    expect_only("unclaimed")
    platform.sign_in(daemon)
    expect_only("own")
