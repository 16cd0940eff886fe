"""The machine fails the daemon in a call: signals, a sound device that goes, a disk that takes no more."""

import contextlib
import http.client
import os
import pathlib
import random
import signal
import subprocess
import threading
import time

import pytest

from support.audio import Sound, tone
from support.line import Line, connect
from support.rtp import RATE
from support.waiting import until


def talk(line, peer, sound_card):
    """An active call in which the far end has been heard."""
    call, far = connect(line, peer)
    far.media.keep_saying(tone(1000, rate=RATE))
    sound_card.expect_tone(1000)
    return call, far


@pytest.mark.parametrize("server", ["alive", "dead"])
def test_sigterm_in_a_call_leaves_its_bye_row_and_recording(phone, line, peer, sound_card, server):
    call, far = talk(line, peer, sound_card)
    caller = peer.dial("alice")
    ringing = line.incoming()
    if server == "dead":
        peer.answers.clear()

    asked = time.monotonic()
    phone.stop()
    assert time.monotonic() - asked < 25, "it has waited for a transaction to time out"

    far.expect("BYE")
    caller.invite.response(487)
    assert [peer.expect("REGISTER")["Expires"] for _ in range(2)] == ["60", "0"]
    for ended, reason in (call, "hangup_local"), (ringing, "missed"):
        ended.expect("call_state_changed", state="ended", reason=reason)
        assert phone.sql("SELECT end_reason FROM calls WHERE id = ?", ended.id) == [(reason,)]
    [(path,)] = phone.sql("SELECT file_path FROM artifacts WHERE call_id = ?", call.id)
    assert Sound.read(path, channel=1).seconds_of(1000)


def test_sigkill_at_any_moment_loses_no_finished_call(idle_daemon, sound_card, peer):
    daemon, chance, finished = idle_daemon, random.Random(), set()
    daemon.env |= sound_card.env

    def make_a_call(line):
        far = peer.dial(line.user)
        call = line.incoming().answer()
        until(lambda: far.media.packets.all() or daemon.process.poll(), "sound")
        call.hang_up()
        finished.add(call.id)

    # While the first database is being made.
    for _ in range(3):
        daemon.launch()
        daemon.expect_log("daemon starting")
        time.sleep(chance.uniform(0, 0.02))
        daemon.kill()

    daemon.start()
    for life in range(6):
        line = Line(daemon, peer, f"alice{life}")
        began = time.monotonic()
        make_a_call(line)
        threading.Timer(chance.uniform(0, 2) * (time.monotonic() - began), daemon.process.kill).start()
        while daemon.process.poll() is None:
            with contextlib.suppress(OSError, http.client.HTTPException):
                make_a_call(line)
        assert daemon.wait() == -signal.SIGKILL

        daemon.start()
        assert daemon.sql("PRAGMA integrity_check") == [("ok",)]
        assert not daemon.sql("PRAGMA foreign_key_check")
        recordings = daemon.sql("SELECT call_id, file_path, size_bytes FROM artifacts JOIN calls ON calls.id = call_id")
        assert finished <= {call_id for call_id, _, _ in recordings}
        assert all(os.path.getsize(path) == size for _, path, size in recordings)


def test_a_call_outlives_its_sound_device_and_the_next_finds_it_again(phone, line, peer, sound_card):
    call, far = talk(line, peer, sound_card)
    sound_card.unplug()
    phone.expect_log("capture stream reported an error")
    phone.expect_log("playback stream reported an error")

    assert call.act("dtmf", digit="5") == (204, "")
    far.media.expect_keys("5")
    call.hang_up()
    far.expect("BYE")
    call.ended("hangup_local")
    assert call.recording()[1].seconds_of(1000)

    sound_card.plug_in().keep_saying(tone(450))
    _, far = talk(line, peer, sound_card)
    far.media.expect_tone(450)


def on_own_disk(daemon, options):
    """The wrapper that gives the daemon a tmpfs for its data, in a mount namespace of its own."""
    daemon.data_dir.mkdir(parents=True, exist_ok=True)
    return ["unshare", "--map-root-user", "--mount", "sh", "-c",
            f'mount -t tmpfs -o {options} tmpfs "$0" && exec "$@"', daemon.data_dir]


def fill(path):
    with pytest.raises(OSError, match="No space left"), open(path, "wb", buffering=0) as ballast:
        while True:
            ballast.write(bytes(4096))


@pytest.fixture
def confined(idle_daemon, sound_card):
    """A phone on a small disk."""
    idle_daemon.env |= sound_card.env
    return idle_daemon.start(token_stdout=True, wrapper=on_own_disk(idle_daemon, "size=16m"))


def test_calls_go_on_while_the_disk_is_full_and_are_stored_again_afterwards(confined, peer, sound_card):
    line = Line(confined, peer)
    earlier, _ = talk(line, peer, sound_card)
    earlier.hang_up()
    ballast = pathlib.Path(f"/proc/{confined.process.pid}/root{confined.data_dir}/ballast")
    fill(ballast)

    refused, far = talk(line, peer, sound_card)
    refused.hang_up()
    far.expect("BYE")
    refused.expect("call_state_changed", state="ended", reason="hangup_local")
    confined.expect_log("failed to write call row")
    assert "No space left" in confined.expect_log("failed to save recording")
    assert confined.put("/settings/recording", {"enabled": False}).status == 500
    assert "recording" in earlier.ended("hangup_local")
    assert confined.get(f"/calls/{refused.id}").status == 404

    ballast.unlink()
    confined.events.expect("data_changed", entity="calls")
    assert confined.get(f"/calls/{refused.id}").json["end_reason"] == "hangup_local"
    assert {"outgoing_call", "call_state_changed"} <= {
        event["kind"] for event in confined.get(f"/logs?call_id={refused.id}").json["entries"]}
    call, _ = talk(line, peer, sound_card)
    call.hang_up()
    assert "recording" in call.ended("hangup_local")


def test_a_data_directory_that_turns_read_only_costs_only_the_recording(confined, peer, sound_card):
    line = Line(confined, peer)
    call, far = talk(line, peer, sound_card)
    subprocess.run(["nsenter", "--target", str(confined.process.pid), "--user", "--mount", "--preserve-credentials",
                    "mount", "--bind", "-o", "ro", confined.data_dir, confined.data_dir], check=True)
    call.hang_up()
    far.expect("BYE")
    assert "recording" not in call.ended("hangup_local")
    assert "Read-only file system" in confined.expect_log("failed to save recording")


@pytest.mark.parametrize("disk", ["ro", "size=4k"])
def test_a_disk_that_cannot_hold_the_database_stops_the_start_with_an_error(idle_daemon, disk):
    idle_daemon.launch(wrapper=on_own_disk(idle_daemon, disk))
    assert idle_daemon.wait() == 1
    assert idle_daemon.log.all()[-1].startswith("error: ")
