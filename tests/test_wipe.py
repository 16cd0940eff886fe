"""Wiping the local data of a running daemon."""

from concurrent.futures import ThreadPoolExecutor

from support.audio import tone
from support.flows import Flow, greeting, hangup
from support.line import Line
from support.tables import changes, check, refusing

WIPE = "POST /local-data/wipe"
ANNOUNCED = """accounts platform_session audio_settings recording_settings recordings telemetry_settings asr_settings
    asr_model cloud_sync_settings automation_settings calls flows""".split()


def counts(**given):
    keys = """accounts events calls artifacts transcripts recording_files_deleted recording_files_failed flow_definitions
        flow_line_settings flow_asset_files_deleted flow_asset_files_failed""".split()
    return dict.fromkeys(keys, 0) | given


def test_a_wipe_during_a_call_leaves_nothing_of_the_user(phone, platform, peer):
    daemon = phone
    daemon.put("/settings/cloud-sync", {"enabled": False})
    daemon.put("/settings/automation", {"enabled": True})
    user = platform.sign_in(daemon)
    platform.wait_until(lambda: user.heartbeats)
    line = Line(daemon, peer)
    call = peer.dial(line.user)
    line.incoming().answer()
    call.connected().media.expect_silence()

    wiped = daemon.post("/local-data/wipe").json
    assert wiped == counts(accounts=1, events=wiped["events"], calls=1, artifacts=1, recording_files_deleted=1)
    call.expect("BYE")
    assert (peer.bindings, platform.tokens) == ({}, {})
    assert not [*daemon.data_dir.glob("recordings/*"), *daemon.data_dir.glob("install-id")]
    check(daemon, [
        ("GET /platform/session", 200, {"signed_in": False}),
        ("GET /internal/platform-token", 200, {"token": None}),
        ("GET /settings/automation", 200, {"enabled": False}),
        ("GET /calls/live", 200, []),
    ])
    assert [daemon.sql(f"SELECT * FROM {table}") for table in ("accounts", "calls", "events")] == [[], [], []]

    daemon.sql("INSERT INTO accounts (id, display_name, username, domain, created_at_us, updated_at_us) "
               "VALUES (?, '', 'alice', '127.0.0.1', 0, 0)", line.id)
    assert daemon.get(line.path).json["needs_password"]


def test_a_line_that_starts_during_a_wipe_does_not_outlive_it(daemon, platform, sip_peer):
    daemon.put("/settings/cloud-sync", {"enabled": False})
    silent, willing = sip_peer(), sip_peer()
    del silent.answers["REGISTER"]
    Line(daemon, silent, "first", enabled=False)
    second = Line(daemon, willing, "second", enabled=False)
    daemon.sql("UPDATE accounts SET enabled = 1, owner_account_id = ?", platform.user().id)
    platform.sign_in(daemon)
    silent.expect("REGISTER")

    # The sign-in brings both lines up side by side; the wipe may stop the second before or after its server
    # answers, and must not leave it registered either way.
    revocation = platform.stall("POST */revoke-current")
    with ThreadPoolExecutor() as background:
        wipe = background.submit(daemon.post, "/local-data/wipe")
        willing.expect("REGISTER")
        second.expect_state("stopped")
        revocation.release()
        assert wipe.result().json["accounts"] == 2
    assert willing.bindings == {}


def test_a_wipe_goes_on_past_what_it_cannot_remove_and_counts_it(daemon, history):
    file = history.mixed_lot()
    history.event(1)
    (daemon.data_dir / "install-id/content").mkdir(parents=True)
    daemon.sql("INSERT INTO accounts (id, display_name, username, domain, created_at_us, updated_at_us) "
               "VALUES ('unreadable', '', '', '', 0, 0)")

    check(daemon, [(WIPE, 200, counts(accounts=1, events=1, calls=3, artifacts=3, transcripts=1,
                                      recording_files_deleted=1, recording_files_failed=2))])
    assert not file.exists()
    for step in "list_accounts", "install-id file delete", "rm recording":
        daemon.expect_log(f"wipe local data: {step} failed")
    check(daemon, [(WIPE, 200, counts())])
    assert changes(daemon) == ANNOUNCED * 2


def test_a_wipe_never_passes_a_failure_off_as_success(daemon, history):
    file = history.recording(history.call())
    daemon.sql("ALTER TABLE artifacts RENAME COLUMN file_path TO lost")
    with refusing(daemon, "DELETE", "calls"):
        check(daemon, [(WIPE, 500, "disk trouble")])
    check(daemon, [(WIPE, 200, counts(calls=1, artifacts=1, recording_files_failed=1))])
    assert file.exists()
    assert changes(daemon) == ANNOUNCED


def test_a_wipe_leaves_no_flow_no_prompt_and_no_line_armed(daemon, sip_peer):
    daemon.put("/settings/cloud-sync", {"enabled": False})
    lines = [Line(daemon, sip_peer(), user, enabled=False) for user in ("first", "second")]
    Flow(hello=greeting(tone(500, 0.1), then="bye"), bye=hangup(tone(700, 0.1))).arm(lines[0])
    daemon.sql("INSERT INTO flow_definitions VALUES ('other', 'someone', 'Other', 1, '{', 0)")
    daemon.put(f"{lines[1].path}/flow", {"enabled": False, "active_flow_id": "other"})
    assets = daemon.data_dir / "flow_assets"
    (assets / "other/1/.hello.left-by-a-crash.tmp").parent.mkdir(parents=True)
    (assets / "other/1/.hello.left-by-a-crash.tmp").write_bytes(b"RIFF")

    wiped = daemon.post("/local-data/wipe").json
    assert wiped == counts(accounts=2, events=wiped["events"], flow_definitions=2, flow_line_settings=2,
                           flow_asset_files_deleted=3)
    assert [daemon.sql(f"SELECT * FROM {table}") for table in ("flow_definitions", "flow_line_settings")] == [[], []]
    assert not assets.exists()
    check(daemon, [("GET /flows", 200, []), (WIPE, 200, counts())])
    assert changes(daemon)[-2 * len(ANNOUNCED):] == ANNOUNCED * 2
