"""The machine fails the daemon in a call: signals, a sound device that goes, a disk that takes no more."""

import contextlib
import ctypes
import http.client
import os
import pathlib
import random
import select
import signal
import struct
import subprocess
import threading
import time
import uuid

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


def broken_recordings(folder):
    """The WAV files there whose sizes do not add up, as one cut off while it was written."""
    def whole(path):
        header = path.read_bytes()[:44]
        if len(header) < 44 or header[:4] != b"RIFF" or header[36:40] != b"data":
            return False
        riff_size, data_size = struct.unpack_from("<I", header, 4)[0], struct.unpack_from("<I", header, 40)[0]
        return riff_size + 8 == path.stat().st_size == data_size + 44

    return [path.name for path in folder.glob("*.wav") if not whole(path)]


@contextlib.contextmanager
def killed_at_the_first_file_made_in(folder, process):
    """Meanwhile SIGKILL goes to the process as soon as a file appears there (inotify, IN_CREATE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    watch = libc.inotify_init1(os.O_CLOEXEC)
    assert watch >= 0 and libc.inotify_add_watch(watch, bytes(folder), 0x100) >= 0

    def kill():
        if select.select([watch], [], [], 30)[0]:
            process.kill()

    killer = threading.Thread(target=kill)
    killer.start()
    try:
        yield
    finally:
        killer.join()
        os.close(watch)


def test_sigkill_while_a_recording_is_saved_leaves_whole_recordings_only(phone, line, peer, sound_card):
    earlier, _ = talk(line, peer, sound_card)
    earlier.hang_up()
    earlier.ended("hangup_local")
    phone.events.expect("data_changed", entity="recordings")
    recordings = phone.data_dir / "recordings"
    # Long enough that its file takes a while to write.
    call, _ = talk(line, peer, sound_card)
    talked = sound_card.heard().seconds
    until(lambda: sound_card.heard().seconds - talked >= 20, "20 s of the call")
    # The answer to the hang-up waits for the recording, which the kill cuts short.
    with killed_at_the_first_file_made_in(recordings, phone.process), \
            contextlib.suppress(OSError, http.client.HTTPException):
        call.hang_up()
    assert phone.wait() == -signal.SIGKILL
    assert not broken_recordings(recordings)

    # Whatever was being written when it stopped goes at the next start, however many there are.
    (recordings / f".{call.id}.wav.{uuid.uuid4()}.tmp").write_bytes(b"RIFF")
    phone.start()
    phone.expect_log("removed unfinished recordings")
    assert not [entry.name for entry in recordings.iterdir() if entry.suffix != ".wav"]
    assert phone.log_text.count("removed unfinished recordings") == 1
    [(path,)] = phone.sql("SELECT file_path FROM artifacts")
    assert pathlib.Path(path).exists()


def test_the_start_removes_what_saves_left_and_nothing_of_the_users(idle_daemon, tmp_path):
    recordings = idle_daemon.data_dir / "recordings"
    recordings.mkdir(mode=0o700, parents=True)
    call = uuid.uuid4()
    unfinished = [f".{call}.wav.{uuid.uuid4()}.tmp", f".{uuid.uuid4()}.wav.{uuid.uuid4()}.tmp"]
    # Names of the user's that look alike, a link, and a folder in a save's own pattern, which comes first.
    kept = [".notes.tmp", f".{call}.wav.tmp", f".{call}.wav.0.tmp", f".{call}.wav.{str(uuid.uuid4()).upper()}.tmp",
            f".notes.{uuid.uuid4()}.tmp", f".{call}.mp3.{uuid.uuid4()}.tmp", f"{call}.wav", f"{call}.wav.tmp"]
    for name in [*unfinished, *kept]:
        (recordings / name).write_bytes(b"RIFF")
    (tmp_path / "mine.wav").write_bytes(b"RIFF")
    link = recordings / f".{uuid.uuid4()}.wav.{uuid.uuid4()}.tmp"
    link.symlink_to(tmp_path / "mine.wav")
    folder = recordings / f".{uuid.UUID(int=0)}.wav.{uuid.uuid4()}.tmp"
    folder.mkdir()
    (folder / "inside").write_bytes(b"RIFF")
    kept += [link.name, folder.name]

    idle_daemon.start()
    idle_daemon.expect_log("removed unfinished recordings count=2")
    assert sorted(entry.name for entry in recordings.iterdir()) == sorted(kept)
    assert (tmp_path / "mine.wav").exists() and (folder / "inside").exists()
    idle_daemon.stop()
    idle_daemon.start()
    assert sorted(entry.name for entry in recordings.iterdir()) == sorted(kept)
    assert "unfinished recording" not in idle_daemon.log_text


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
    assert not broken_recordings(pathlib.Path(f"/proc/{confined.process.pid}/root{confined.data_dir}/recordings"))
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
