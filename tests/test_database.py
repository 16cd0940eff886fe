"""The database and the control file, as the real daemon's start-up and shutdown treat them."""

import json
import time
import uuid

import pytest

from support.waiting import until

DAY_US = 86_400 * 10**6


def account(**fields):
    return {"id": str(uuid.uuid4()), "display_name": "Desk", "username": "alice", "domain": "example.test", **fields}


def write_legacy_file(daemon, text):
    path = daemon.home / ".config/tarnvel-voice/settings.json"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text, encoding="utf-8")
    return path


def test_a_new_database_is_private_and_lives_in_the_chosen_directory(idle_daemon, tmp_path):
    (tmp_path / "linked").symlink_to(tmp_path, target_is_directory=True)
    idle_daemon.data_dir = tmp_path / "linked/not/yet/there"
    idle_daemon.env["TARNVEL_DATA_DIR"] = str(idle_daemon.data_dir)
    idle_daemon.start()
    modes = {file.name: file.stat().st_mode & 0o777 for file in idle_daemon.data_dir.glob("tarnvel.db*")}
    assert modes == {"tarnvel.db": 0o600, "tarnvel.db-wal": 0o600, "tarnvel.db-shm": 0o600}
    assert idle_daemon.sql("PRAGMA user_version") == [(32,)]


def test_an_earlier_releases_files_are_made_private_at_the_start(idle_daemon):
    idle_daemon.start().kill()
    files = [idle_daemon.data_dir, *(idle_daemon.data_dir / f"tarnvel.db{suffix}" for suffix in ("", "-wal", "-shm"))]
    for path in files:
        path.chmod(0o755 if path.is_dir() else 0o644)
    idle_daemon.start().expect_log(f"took group and other access away from the data folder path={files[0]}")
    idle_daemon.expect_log(
        "took group and other access away from the data directory paths=" + ", ".join(map(str, files[1:])))
    assert [oct(path.stat().st_mode & 0o777) for path in files] == ["0o700", "0o600", "0o600", "0o600"]
    idle_daemon.stop()
    idle_daemon.start().stop()
    assert idle_daemon.log_text.count("took group and other access away") == 0


@pytest.mark.parametrize("companion", ["", "-wal", "-shm", "-journal"])
def test_a_link_at_the_database_stops_the_start_and_is_not_followed(idle_daemon, tmp_path, companion):
    file = idle_daemon.data_dir / f"tarnvel.db{companion}"
    file.parent.mkdir(parents=True)
    file.symlink_to(tmp_path / "elsewhere")
    idle_daemon.launch()
    assert idle_daemon.wait() == 1
    assert (f"error: opening {idle_daemon.data_dir / 'tarnvel.db'}: {file} is a symbolic link, which is not "
            "followed") in idle_daemon.log_text
    assert not (tmp_path / "elsewhere").exists()


def test_a_corrupt_file_stops_the_start_and_is_left_alone(idle_daemon):
    file = idle_daemon.data_dir / "tarnvel.db"
    file.parent.mkdir(parents=True)
    file.write_bytes(b"not a database " * 500)
    idle_daemon.launch()
    assert idle_daemon.wait() == 1
    assert "error: file is not a database" in idle_daemon.log_text
    assert file.read_bytes() == b"not a database " * 500


def test_a_legacy_file_is_imported_once(idle_daemon):
    first, second = account(), account(enabled=False, port=5070, transport="tcp", sync_policy="config")
    legacy = write_legacy_file(idle_daemon, json.dumps({"theme": "dark", "accounts": [first, second]}))
    idle_daemon.start().expect_log("imported legacy settings.json imported=2")
    listing = "SELECT id, enabled, port, transport, register_expires, sync_policy, owner_account_id FROM accounts"
    rows = [(first["id"], 1, None, "udp", 60, "local", None), (second["id"], 0, 5070, "tcp", 60, "config", None)]
    assert idle_daemon.sql(listing) == rows
    assert [file.name for file in legacy.parent.iterdir()] == ["settings.json.migrated"]

    idle_daemon.stop()
    write_legacy_file(idle_daemon, json.dumps({"accounts": [account()]}))
    assert idle_daemon.start().sql(listing) == rows
    assert not legacy.exists()


@pytest.mark.parametrize("text, imported", [("", False), (" \r\n\t\u3000 ", False),
                                            ('{"accounts": [], "theme": "dark"}', True)],
                         ids=["empty", "blank", "no accounts"])
def test_a_legacy_file_without_accounts_is_set_aside(idle_daemon, text, imported):
    legacy = write_legacy_file(idle_daemon, text)
    idle_daemon.start()
    assert [file.name for file in legacy.parent.iterdir()] == ["settings.json.migrated"]
    assert ("imported legacy settings.json imported=0" in idle_daemon.log_text) == imported
    assert idle_daemon.sql("SELECT COUNT(*) FROM accounts") == [(0,)]


@pytest.mark.parametrize("bad, reason", [(account(port=70000), "invalid value: integer `70000`"),
                                         (account(username="refused"), "disk trouble")],
                         ids=["unreadable", "unstorable"])
def test_a_failed_import_stores_nothing_and_keeps_the_file(daemon, bad, reason):
    daemon.stop()
    daemon.sql("CREATE TRIGGER refuse BEFORE INSERT ON accounts WHEN NEW.username = 'refused' "
               "BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")
    legacy = write_legacy_file(daemon, json.dumps({"accounts": [account(), bad]}))
    assert reason in daemon.start().expect_log("legacy settings.json import failed; continuing")
    assert daemon.sql("SELECT id FROM accounts") == []
    assert legacy.exists()


@pytest.mark.parametrize("young, kept", [(5, (1, 5)), (10_500, (501, 10_000))], ids=["by age", "by count"])
def test_the_log_is_swept_at_the_start(daemon, young, kept):
    daemon.stop()
    now_us = time.time_ns() // 1000
    for count, age in (young, 30 * DAY_US - DAY_US // 24), (7, 30 * DAY_US + 1):
        daemon.sql("WITH n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                   "INSERT INTO events (at_us, at_rfc3339, kind, summary) SELECT ?, '', 'dtmf_sent', '' FROM n",
                   count, now_us - age)
    daemon.start()
    until(lambda: daemon.sql("SELECT MIN(id), COUNT(*) FROM events") == [kept], "the sweep")


def test_the_control_file_exists_only_while_the_daemon_runs_with_automation_on(idle_daemon):
    control = idle_daemon.data_dir / "control.json"
    control.parent.mkdir(parents=True)
    control.write_text("left by a crash")
    idle_daemon.start()
    assert not control.exists()

    idle_daemon.stop()
    idle_daemon.sql("UPDATE automation_settings SET enabled = 1")
    control.with_suffix(".json.tmp").write_text("left by a crash" * 100)
    idle_daemon.start()
    assert control.read_text() == (f'{{"version":1,"bind":"{idle_daemon.bind}","token":"{idle_daemon.token}",'
                                   f'"pid":{idle_daemon.process.pid}}}')
    assert control.stat().st_mode & 0o777 == 0o600
    idle_daemon.stop()
    assert not control.exists()
