"""Start-up, shutdown, and the server that every endpoint stands on."""

import concurrent.futures
import contextlib
import functools
import http.server
import io
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
from datetime import datetime, timezone

import pytest

from support.client import STRANGER, as_user
from support.crowd import crowd
from support.daemon import EXECUTABLE, PROVISIONED, Daemon
from support.line import Line
from support.ports import free_port
from support.waiting import PATIENCE, until


def test_token_file_is_private_new_at_each_start_and_kept_from_a_second_daemon(idle_daemon):
    path = idle_daemon.data_dir / "daemon.token"
    path.parent.mkdir(parents=True)
    path.write_text("x" * 100)
    path.chmod(0o644)
    daemon = idle_daemon.start()
    assert re.fullmatch(r"[\w-]{43}", daemon.token)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600

    second = daemon.run("serve", "--bind", daemon.bind)
    assert (second.returncode, second.stderr) == (1, held(daemon))
    assert path.read_text() == daemon.token

    first_token = daemon.token
    daemon.stop()
    assert daemon.process.stdout.read() == b""
    assert daemon.start().token != first_token


def held(daemon, holder=None):
    """What a second daemon on the same data folder says."""
    return (f"error: another daemon holds the data folder {daemon.data_dir} (pid {holder or daemon.process.pid}); "
            "stop it, or give this one a folder of its own with TARNVEL_DATA_DIR\n")


def test_one_daemon_holds_a_data_folder_until_it_ends_however_it_ends(idle_daemon):
    daemon = idle_daemon.start()
    daemon.put("/settings/automation", {"enabled": True})
    control = daemon.data_dir / "control.json"
    until(control.exists, "the control file")
    handed_out = {path: path.read_bytes() for path in (control, daemon.data_dir / "daemon.token")}
    files = sorted(daemon.data_dir.rglob("*"))

    for bind in f"127.0.0.1:{free_port()}", f"localhost:{free_port()}", daemon.bind:
        for options in [], ["--token-stdout"]:
            second = daemon.run("serve", "--bind", bind, *options)
            assert (second.returncode, second.stdout, second.stderr) == (1, "", held(daemon)), (bind, options)
    assert {path: path.read_bytes() for path in handed_out} == handed_out
    assert sorted(daemon.data_dir.rglob("*")) == files
    assert json.loads(daemon.run("status", "--json").stdout)["base_url"] == f"http://{daemon.bind}"

    # A daemon that crashed keeps no one out.
    daemon.kill()
    daemon.start()
    assert daemon.get("/health").said == (200, "ok")


def test_of_five_serves_started_together_one_holds_the_folder_and_the_others_name_it(idle_daemon):
    serves = [subprocess.Popen([EXECUTABLE, "serve", "--bind", f"127.0.0.1:{free_port()}"], env=idle_daemon.env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
              for _ in range(5)]
    try:
        until(lambda: sum(serve.poll() is not None for serve in serves) == 4, "all but one to end")
        (holder,) = (serve for serve in serves if serve.poll() is None)
        for refused in set(serves) - {holder}:
            assert (refused.returncode, refused.stderr.read()) == (1, held(idle_daemon, holder.pid))
        # Its shutdown in order is owed once it serves.
        while (line := holder.stderr.readline()) and "API serving" not in line:
            pass
    finally:
        for serve in serves:
            serve.terminate()
            serve.communicate(timeout=PATIENCE)
    assert holder.returncode == 0


# Takes the lock on the file, as a daemon does; reading is enough for that.
HOLDER = """
import fcntl, os, sys
held = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, 0o644)
fcntl.flock(held, fcntl.LOCK_EX)
print("holding", flush=True)
sys.stdin.read()
"""


@contextlib.contextmanager
def holding(path, uid=None):
    """A process of `uid`, or of this user, that holds the lock on the file until the block ends."""
    command = [*(as_user(uid) if uid else []), "/usr/bin/python3", "-c", HOLDER, path]
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) as holder:
        assert holder.stdout.readline() == "holding\n"
        yield holder
        holder.stdin.close()


@pytest.fixture
def open_folder():
    """A folder that every user may pass through, as an earlier release left the data folder's parents."""
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        folder.chmod(0o711)
        yield folder


def open_data_folder(daemon, parent):
    """A data folder open to all, as an earlier release left it. Gives the path of its lock."""
    daemon.data_dir = parent / "data"
    daemon.env["TARNVEL_DATA_DIR"] = str(daemon.data_dir)
    daemon.data_dir.mkdir()
    daemon.data_dir.chmod(0o777)
    return daemon.data_dir / "daemon.lock"


@pytest.mark.parametrize("whose", ["the stranger's", "the user's, open to all"])
def test_another_users_lock_in_an_open_folder_keeps_nobody_out(idle_daemon, open_folder, whose):
    lock = open_data_folder(idle_daemon, open_folder)
    if whose != "the stranger's":
        lock.write_text("")
        lock.chmod(0o644)
    with holding(lock, STRANGER):
        daemon = idle_daemon.start()
        daemon.expect_log(f"took group and other access away from the data folder path={daemon.data_dir}")
        assert stat.S_IMODE(daemon.data_dir.stat().st_mode) == 0o700
        assert (lock.stat().st_uid, stat.S_IMODE(lock.stat().st_mode)) == (os.geteuid(), 0o600)
        second = daemon.run("serve", "--bind", f"127.0.0.1:{free_port()}")
        assert (second.returncode, second.stderr) == (1, held(daemon))

    # A link is no lock of the user's: it is replaced, and where it leads is left as it was.
    daemon.stop()
    target = open_folder / "target"
    target.write_text("untouched")
    lock.unlink()
    lock.symlink_to(target)
    daemon.start()
    assert not lock.is_symlink() and target.read_text() == "untouched"


@pytest.mark.parametrize("plant", ["", "inner"], ids=["a folder holding a file", "a folder holding a folder"])
def test_a_planted_folder_at_the_lock_is_set_aside_and_keeps_nobody_out(idle_daemon, open_folder, plant):
    lock = open_data_folder(idle_daemon, open_folder)
    # As another user, who cannot be stopped from keeping what it made there.
    script = "import os, sys; os.makedirs(sys.argv[1]); open(os.path.join(sys.argv[1], 'kept'), 'w').close()"
    subprocess.run([*as_user(STRANGER), "/usr/bin/python3", "-c", script, lock / plant], check=True)

    daemon = idle_daemon.start()
    (aside,) = (entry for entry in daemon.data_dir.iterdir() if entry.name.startswith("daemon.lock.set-aside."))
    assert (aside / plant / "kept").exists() and aside.stat().st_uid == STRANGER
    assert (lock.stat().st_uid, stat.S_IMODE(lock.stat().st_mode)) == (os.geteuid(), 0o600)
    # The start line first, then what the start found.
    lines = daemon.log.all()
    assert "tarnvel-voice daemon starting (file-based token)" in lines[0], lines
    assert [line.split(" INFO tarnvel_voice: ")[-1] for line in lines[1:3]] == [
        f"took group and other access away from the data folder path={daemon.data_dir}",
        f"set aside what stood in the way of the data folder's lock path={lock} to={aside}"], lines
    second = daemon.run("serve", "--bind", f"127.0.0.1:{free_port()}")
    assert (second.returncode, second.stderr) == (1, held(daemon))

    daemon.stop()
    daemon.start()
    assert "set aside" not in daemon.log_text and "took group and other access" not in daemon.log_text


def test_a_refused_serve_names_no_holder_that_has_handed_the_lock_on(idle_daemon):
    # The holder that took the lock forks and ends: its number in the kernel's table may be anyone's by now.
    idle_daemon.data_dir.mkdir(parents=True, mode=0o700)
    lock = idle_daemon.data_dir / "daemon.lock"
    script = ("import fcntl, os, sys; held = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600); "
              "fcntl.flock(held, fcntl.LOCK_EX)\n"
              "if os.fork():\n    os._exit(0)\nprint('holding', flush=True)\nsys.stdin.read()")
    with subprocess.Popen(["/usr/bin/python3", "-c", script, lock], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True) as taker:
        assert taker.stdout.readline() == "holding\n" and taker.wait() == 0
        refused = idle_daemon.run("serve")
        assert (refused.returncode, refused.stderr) == (
            1, f"error: another process holds the data folder {idle_daemon.data_dir}; stop it, or give this one a "
               "folder of its own with TARNVEL_DATA_DIR\n")
        # The heir reads what the taker was given.
        taker.stdin.close()


@pytest.fixture
def shared_folder(tmp_path):
    """A folder above the data folder, and what it was before the test made it something else."""
    folder = tmp_path / "shared"
    folder.mkdir()
    yield folder
    folder.chmod(0o755)


def _refusal_above(idle_daemon, folder, text):
    refused = idle_daemon.run("serve")
    assert (refused.returncode, refused.stderr) == (
        1, f"error: the folder {folder} above the data folder {idle_daemon.data_dir} {text}; give the daemon a folder "
           "of its own with TARNVEL_DATA_DIR\n")


@pytest.mark.parametrize("made", ["missing", "there"])
def test_a_data_folder_whose_parent_others_may_change_is_refused_and_nothing_is_made_there(idle_daemon, shared_folder,
                                                                                          made):
    idle_daemon.data_dir = shared_folder / "team" / "data"
    idle_daemon.env["TARNVEL_DATA_DIR"] = str(idle_daemon.data_dir)
    if made == "there":
        idle_daemon.data_dir.mkdir(parents=True, mode=0o700)
    # A team share open to all without the sticky bit: anyone may swap the folder below it for one of their own.
    shared_folder.chmod(0o777)
    _refusal_above(idle_daemon, shared_folder,
                   f"(of {pwd.getpwuid(os.geteuid()).pw_name} (uid {os.geteuid()}), mode 0777) may be written by other "
                   "users, who may replace what it holds")
    assert set(shared_folder.rglob("*")) == (
        set() if made == "missing" else {idle_daemon.data_dir.parent, idle_daemon.data_dir})

    # A folder of another user's above it, whatever its mode.
    shared_folder.chmod(0o755)
    os.chown(shared_folder, STRANGER, STRANGER)
    _refusal_above(idle_daemon, shared_folder, f"belongs to uid {STRANGER}, who may replace what it holds")
    os.chown(shared_folder, os.geteuid(), os.getegid())

    # A link on the way that another user may lead elsewhere, though it leads to a folder of the user's own.
    (shared_folder / "real").mkdir()
    link = shared_folder / "link"
    link.symlink_to(shared_folder / "real")
    os.lchown(link, STRANGER, STRANGER)
    idle_daemon.data_dir = link / "data"
    idle_daemon.env["TARNVEL_DATA_DIR"] = str(idle_daemon.data_dir)
    refused = idle_daemon.run("serve")
    assert (refused.returncode, refused.stderr) == (
        1, f"error: the link {link} on the way to the data folder {idle_daemon.data_dir} belongs to uid {STRANGER}, "
           "who may lead it elsewhere; give the daemon a folder of its own with TARNVEL_DATA_DIR\n")
    assert not any((shared_folder / "real").iterdir())


@pytest.mark.parametrize("name, plant", [
    ("tarnvel.db", "theirs"), ("tarnvel.db-wal", "theirs"), ("tarnvel.db-shm", "theirs"),
    ("tarnvel.db-journal", "theirs"), ("daemon.token", "theirs"), ("control.json", "theirs"),
    ("control.json", "link"), ("daemon.token", "link"), ("tarnvel.db", "fifo"),
])
def test_a_file_of_the_daemons_that_is_not_the_users_own_stops_the_start_and_is_left_alone(idle_daemon, tmp_path,
                                                                                          name, plant):
    file = idle_daemon.data_dir / name
    file.parent.mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    if plant == "theirs":
        file.write_text("theirs")
        file.chmod(0o666)
        os.chown(file, STRANGER, STRANGER)
        refusal = f"{file} belongs to uid {STRANGER}, not to the user who runs this"
    elif plant == "link":
        file.symlink_to(elsewhere)
        refusal = f"{file} is a symbolic link, which is not followed"
    else:
        os.mkfifo(file, 0o666)
        refusal = f"{file} is not a plain file"
    idle_daemon.launch()
    assert idle_daemon.wait() == 1
    opening = f"opening {idle_daemon.data_dir / 'tarnvel.db'}: " if name.startswith("tarnvel.db") else ""
    assert idle_daemon.log.all()[-1] == f"error: {opening}{refusal}"
    if plant == "theirs":
        assert (file.read_text(), stat.S_IMODE(file.stat().st_mode), file.stat().st_uid) == ("theirs", 0o666, STRANGER)
    assert not elsewhere.exists()
    assert not (idle_daemon.data_dir / "daemon.token").exists() or name == "daemon.token"


@pytest.fixture(params=["the usual temporary folder", "shared memory", "a home of 0755", "behind the user's own link",
                        "a group-shared data folder"])
def honest_folder(request, tmp_path):
    """A data folder that the user may well choose, and the mode that it is left with."""
    if request.param in ("the usual temporary folder", "shared memory"):
        # Right below the sticky folder, which anyone may write.
        folder = pathlib.Path(tempfile.mkdtemp(dir="/tmp" if request.param.startswith("the") else "/dev/shm"))
        yield folder
        shutil.rmtree(folder)
        return
    home = tmp_path / "user"
    home.mkdir(mode=0o755)
    home.chmod(0o755)
    if request.param == "behind the user's own link":
        (home / "real").mkdir()
        (home / "link").symlink_to(home / "real")
        yield home / "link" / "data"
    elif request.param == "a group-shared data folder":
        (home / "data").mkdir()
        (home / "data").chmod(0o2770)
        yield home / "data"
    else:
        yield home / ".local/share/tarnvel-voice"


def test_a_data_folder_that_only_the_user_may_change_starts(idle_daemon, honest_folder):
    idle_daemon.data_dir = honest_folder
    idle_daemon.env["TARNVEL_DATA_DIR"] = str(honest_folder)
    daemon = idle_daemon.start()
    assert daemon.get("/health").said == (200, "ok")
    assert stat.S_IMODE(honest_folder.stat().st_mode) == 0o700
    assert {file.name: stat.S_IMODE(file.stat().st_mode) for file in honest_folder.glob("*.*")} == {
        "daemon.lock": 0o600, "daemon.token": 0o600, "tarnvel.db": 0o600, "tarnvel.db-wal": 0o600,
        "tarnvel.db-shm": 0o600}
    daemon.stop()


def test_a_data_folder_of_another_user_is_refused_naming_its_owner(idle_daemon):
    idle_daemon.data_dir.mkdir(parents=True)
    nobody = pwd.getpwnam("nobody")
    os.chown(idle_daemon.data_dir, nobody.pw_uid, nobody.pw_gid)
    refused = idle_daemon.run("serve")
    assert (refused.returncode, refused.stderr) == (
        1, f"error: the data folder {idle_daemon.data_dir} belongs to nobody (uid {nobody.pw_uid}), not to the user "
           "who runs this daemon; give it a folder of its own with TARNVEL_DATA_DIR\n")
    assert not any(idle_daemon.data_dir.iterdir())


def test_a_refused_serve_names_the_holder_that_the_kernel_names(idle_daemon):
    idle_daemon.data_dir.mkdir(parents=True, mode=0o700)
    # A process of the user's own, which the user may stop; what the file says is no one's id.
    lock = idle_daemon.data_dir / "daemon.lock"
    lock.write_text("1")
    lock.chmod(0o600)
    with holding(lock) as holder:
        refused = idle_daemon.run("serve")
        assert (refused.returncode, refused.stderr) == (1, held(idle_daemon, holder.pid))


def test_started_detached_it_ends_at_once_and_writes_nothing(idle_daemon):
    # As a system service starts it: a child of PID 1, here in a namespace of its own.
    detached = subprocess.run(
        ["unshare", "--map-root-user", "--pid", "--fork", "sh", "-c", '"$@"; exit $?', "sh", EXECUTABLE, "serve",
         "--bind", idle_daemon.bind], env=idle_daemon.env, capture_output=True, text=True, timeout=PATIENCE)
    assert (detached.returncode, detached.stdout, detached.stderr) == (0, "", "")
    assert not any(idle_daemon.home.iterdir())


def test_ready_line_is_all_that_standard_output_carries(idle_daemon):
    idle_daemon.bind = f"localhost:{idle_daemon.port}"
    daemon = idle_daemon.start(token_stdout=True)
    assert daemon.ready_line.decode() == f'{{"bind":"{daemon.bind}","kind":"ready","token":"{daemon.token}"}}\n'
    assert daemon.get("/health").said == (200, "ok")
    daemon.stop()
    assert daemon.process.stdout.read() == b""
    assert not (daemon.data_dir / "daemon.token").exists()
    assert daemon.token not in daemon.log_text


def test_a_token_that_cannot_be_handed_over_ends_the_start(idle_daemon):
    with socket.create_server(("127.0.0.1", 0)) as taken:
        bind = f"127.0.0.1:{taken.getsockname()[1]}"
        busy = idle_daemon.run("serve", "--token-stdout", "--bind", bind)
    assert (busy.returncode, busy.stdout) == (1, "")
    assert busy.stderr.endswith(f"error: binding API listener on {bind}: Address already in use\n")

    reader, writer = os.pipe()
    os.close(reader)
    with open(writer, "wb") as unread:
        gone = subprocess.run([EXECUTABLE, "serve", "--token-stdout", "--bind", "127.0.0.1:0"], env=idle_daemon.env,
                              stdout=unread, stderr=subprocess.PIPE, text=True, timeout=2 * PATIENCE)
    assert (gone.returncode, gone.stderr.splitlines()[-1]) == (1, "error: Broken pipe")
    assert not (idle_daemon.data_dir / "daemon.token").exists()


def test_guards(daemon):
    # Each kind of refusal is logged once a minute: this is the first of its kind.
    assert daemon.request("GET", "/health?x=1", headers={"Authorization": None}).status == 401
    for headers, expected in [
        ({"Host": f"localhost:{daemon.port}"}, (200, "ok")),
        ({"Host": None, "Authorization": None}, (403, "missing Host header")),
        ({"Host": b"caf\xe9"}, (403, "missing Host header")),
        ({"Host": "localhost"}, (403, "disallowed Host")),
        ({"Host": f"evil.test:{daemon.port}", "Origin": "x"}, (403, "disallowed Host")),
        *[({"Origin": origin}, (200, "ok"))
          for origin in ("null", "file:///a", "app://tarnvel", "http://localhost", "http://127.0.0.1:5173")],
        *[({"Origin": origin}, (403, "disallowed Origin"))
          for origin in ("", "NULL", "https://localhost", "http://localhost.evil.test", b"file://\xe9")],
        *[({"Authorization": value}, (401, ""))
          for value in (None, f"bearer {daemon.token}", f"Bearer  {daemon.token}", f"Bearer {daemon.token[:-1]}.")],
    ]:
        answer = daemon.request("GET", "/health", headers=headers)
        assert answer.said == expected, headers
        assert answer.headers["access-control-allow-origin"] == "*"

    preflight = daemon.request("OPTIONS", "/anything", headers={"Host": None, "Authorization": None})
    assert (preflight.status, preflight.headers["access-control-allow-headers"]) == (200, "*")

    for line in ["rejected request: missing Host header path=/health host=None origin=None not_logged=0",
                 'rejected request: disallowed Host path=/health host=Some("localhost") origin=None not_logged=0',
                 f'rejected request: disallowed Origin path=/health host=Some("127.0.0.1:{daemon.port}") origin=Some("")',
                 "rejected unauthenticated API request path=/health not_logged=0"]:
        daemon.expect_log(line)
    assert "x=1" not in daemon.log_text


def refused(port, request):
    """The status with which the daemon answers a request on a connection of its own."""
    with socket.create_connection(("127.0.0.1", port), PATIENCE) as client:
        client.sendall(request)
        return int(client.recv(100).split()[1])


def test_refusals_from_outside_do_not_fill_the_log(daemon):
    long = "x" * 8192
    path = f"/{long}?{long}"
    token = f"Authorization: Bearer {daemon.token}\r\n"
    kinds = [
        (f"GET {path} HTTP/1.1\r\nHost: {daemon.bind}\r\n", 401),
        (f"GET {path} HTTP/1.1\r\nHost: {long}:{daemon.port}\r\n{token}", 403),
        (f"GET {path} HTTP/1.1\r\n{token}", 403),
        (f"GET {path} HTTP/1.1\r\nHost: {daemon.bind}\r\nOrigin: http://{long}\r\n{token}", 403),
        (f"GET {path} HTTP/1.1\r\nHost: {daemon.bind}\r\nHost: {long}\r\n{token}", 400),
    ]
    start = len(daemon.log.all())
    with concurrent.futures.ThreadPoolExecutor(8) as senders:
        requests = [(head + "\r\n").encode() for head, _ in kinds] * 800
        statuses = list(senders.map(functools.partial(refused, daemon.port), requests))
    assert statuses == [status for _, status in kinds] * 800

    # The user's own requests and lines are none the worse for it.
    assert daemon.delete("/calls").status == 200
    daemon.expect_log("clear-call-history")
    meanwhile = daemon.log.all()[start:]
    assert sum(len(line) + 1 for line in meanwhile) < 100 << 10
    for reason in ("missing Host header", "disallowed Host", "disallowed Origin"):
        assert sum(f"rejected request: {reason} " in line for line in meanwhile) == 1, reason
    assert sum("rejected unauthenticated API request" in line for line in meanwhile) == 1
    assert all(len(line) < 2 << 10 for line in meanwhile)


def test_routing(daemon):
    assert daemon.request("HEAD", "/health").said == (200, "")
    assert daemon.get("/health/").said == (404, "")
    assert daemon.request("GET", "/nowhere", headers={"Authorization": None}).status == 401
    refused = daemon.delete("/health")
    assert (refused.status, refused.headers["allow"]) == (405, "GET,HEAD")


def test_malformed_http_harms_nobody(daemon):
    # A body is read only once its head has passed the guards.
    chunked = f"POST / HTTP/1.1\r\nHost: {daemon.bind}\r\nAuthorization: Bearer {daemon.token}\r\n".encode()
    chunked += b"Transfer-Encoding: chunked\r\n\r\n"
    token = f"Authorization: Bearer {daemon.token}\r\n".encode()
    ours = f"Host: {daemon.bind}\r\n".encode()
    with socket.create_connection(("127.0.0.1", daemon.port)) as stalled:
        stalled.sendall(b"POST /health HTTP/1.1\r\nContent-Length: 10\r\n\r\nhalf")
        for request, status in [
            (b"\x00\xff garbage\r\n\r\n", b"400"),
            (b"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", b"400"),
            (b"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", b"400"),
            (chunked + b"zz\r\n", b"400"),
            (b"GET / HTTP/1.1\r\nX: " + b"x" * 100_000, b"431"),
            (chunked + b"0\r\nX: " + b"x" * 65_600 + b"\r\n\r\n", b"431"),
            # RFC 9112 section 3.2: more than one Host, whichever comes first.
            *[(b"GET /health HTTP/1.1\r\n" + first + token + second + b"\r\n", b"400")
              for first, second in [(ours, b"Host: evil.test\r\n"), (b"Host: evil.test\r\n", ours), (ours, ours),
                                    (ours, ours.lower()), (ours, b"Host:\r\n")]],
        ]:
            with socket.create_connection(("127.0.0.1", daemon.port), PATIENCE) as client:
                client.sendall(request)
                assert client.recv(100).split()[1] == status, request[:60]
        assert daemon.get("/health").said == (200, "ok")
        daemon.stop()


def memory_kib(daemon, field):
    status = pathlib.Path(f"/proc/{daemon.process.pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB$", status, re.M)[1])


def descriptors(daemon):
    return len(os.listdir(f"/proc/{daemon.process.pid}/fd"))


@pytest.mark.parametrize("kind, count, limit", [("idle", 1100, "1024:1024"), ("bodies", 300, "1024:2048")])
def test_a_crowd_without_the_token_starves_nobody_and_leaves_nothing(idle_daemon, sound_card, sip_peer, kind, count,
                                                                      limit):
    idle_daemon.env |= sound_card.env
    daemon = idle_daemon.start(wrapper=["prlimit", f"--nofile={limit}", "--"])
    [(soft, hard)] = re.findall(r"^Max open files\s+(\d+)\s+(\d+)", pathlib.Path(
        f"/proc/{daemon.process.pid}/limits").read_text(), re.M)
    assert soft == hard == limit.split(":")[1]
    peer = sip_peer("bob")
    line = Line(daemon, peer)
    line.expect_state("registered")

    def ring_and_answer():
        far = peer.dial("alice")
        call = line.incoming().answer()
        far.connected()
        far.media.expect_silence(0.1)
        far.hang_up()
        call.ended("hangup_remote")
        assert call.recording()

    # What a call leaves open for the next one is no leak.
    ring_and_answer()
    before = descriptors(daemon)
    pathlib.Path(f"/proc/{daemon.process.pid}/clear_refs").write_text("5")
    resident = memory_kib(daemon, "VmHWM")

    others = crowd(daemon.port, kind, count)
    asked = time.monotonic()
    assert daemon.get("/health").said == (200, "ok")
    assert time.monotonic() - asked < 2
    ring_and_answer()
    if kind == "bodies":
        others.expect_log("sent")
        assert memory_kib(daemon, "VmHWM") - resident < 48 << 10

    others.kill()
    until(lambda: descriptors(daemon) <= before, "the crowd's connections to close")
    assert "accepting a connection failed" not in daemon.log_text


@pytest.mark.parametrize("how, reason", [(signal.SIGTERM, "sigterm"), (signal.SIGINT, "sigint")])
def test_shutdown_ends_every_event_stream_properly(daemon, how, reason):
    streams = [daemon.open_events() for _ in range(100)]
    assert streams[0].response.headers["content-type"] == "text/event-stream"
    assert daemon.get("/health").said == (200, "ok")
    daemon.stop(how)
    daemon.expect_log(f"shutting down reason={reason}")
    for stream in streams:
        stream.wait_closed()
        assert stream.ended_properly


def test_further_signals_do_not_cut_the_shutdown_short(daemon):
    deadline = time.monotonic() + PATIENCE
    while daemon.process.poll() is None and time.monotonic() < deadline:
        daemon.process.send_signal(signal.SIGTERM)
        time.sleep(0.001)
    assert daemon.wait() == 0


def test_daemon_dies_with_its_parent(idle_daemon):
    daemon = idle_daemon.start(wrapper=["sh", "-c", '"$@"; exit', "sh"])
    daemon.kill()
    daemon.expect_log("shutting down reason=sigterm")


def test_malformed_dev_secrets_are_a_warning_that_quotes_nothing(idle_daemon, tmp_path):
    (tmp_path / "secrets.json").write_text('{"ann@example.test": 271828182}')
    idle_daemon.env["TARNVEL_DEV_SECRETS_FILE"] = str(tmp_path / "secrets.json")
    daemon = idle_daemon.start()
    daemon.expect_log("failed to load dev secrets file")
    assert "271828182" not in daemon.log_text


@pytest.fixture
def ingest():
    """Stands in as the proxy through which the provisioned build reaches its crash-report endpoint."""

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            server.received.append((self.path, self.rfile.read(int(self.headers["Content-Length"]))))
            self.send_response(200)
            self.end_headers()

    with http.server.HTTPServer(("127.0.0.1", 0), Handler) as server:
        server.received = []
        threading.Thread(target=server.serve_forever, args=(0.01,), daemon=True).start()
        yield server
        server.shutdown()


def fail_to_start(daemon, ingest, **env):
    failing = Daemon(daemon.home)
    failing.bind = "nowhere"
    failing.env |= {"http_proxy": f"http://127.0.0.1:{ingest.server_port}", **env}
    failing.launch(executable=PROVISIONED)
    assert failing.wait() == 1


def test_the_final_error_is_reported_scrubbed_unless_telemetry_is_off(idle_daemon, ingest):
    for word in " OFF ", "":
        fail_to_start(idle_daemon, ingest, TV_TELEMETRY=word)
    assert not ingest.received

    fail_to_start(idle_daemon, ingest)
    [(url, envelope)] = ingest.received
    report = json.loads(envelope.splitlines()[2])
    assert url == "http://ingest.test/api/7/envelope/"
    assert re.fullmatch(r"tarnvel-voice@[\d.]+\+[0-9a-f]{8}", report["release"])
    assert report["tags"]["daemon.stage"] == "serve"
    assert report["exception"]["values"][-1]["value"] == "binding API listener on nowhere"
    assert report["threads"]["values"][0]["stacktrace"]["frames"]
    assert b"daemon starting" in envelope
    assert b"token_path" not in envelope and bytes(idle_daemon.home) not in envelope

    # A choice that cannot be read may be "off"; only one never made counts as "on".
    for change, reports in [("UPDATE telemetry_settings SET user_enabled = 0", 1),
                            ("UPDATE telemetry_settings SET user_enabled = 'yes'", 1),
                            ("DELETE FROM telemetry_settings", 2)]:
        idle_daemon.sql(change)
        fail_to_start(idle_daemon, ingest)
        assert len(ingest.received) == reports, change


def logged_at(line):
    with contextlib.suppress(ValueError):
        return datetime.strptime(line[:27], "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=timezone.utc)


def test_a_log_that_nobody_reads_holds_up_no_call(idle_daemon, sound_card, peer):
    idle_daemon.env |= sound_card.env | {"TARNVEL_LOG": "trace"}
    daemon = idle_daemon.start()
    line = Line(daemon, peer)
    line.expect_state("registered")
    with daemon.log_unread() as pipe_size:
        paused = datetime.now(timezone.utc)
        for ours in (True, False, True, False):
            far = peer.dial("alice")
            call = line.incoming()
            call.answer()
            far.connected().media.expect_silence(0.1)
            if ours:
                call.hang_up()
                far.expect("BYE")
            else:
                far.hang_up()
            call.ended("hangup_local" if ours else "hangup_remote")
        resumed = datetime.now(timezone.utc)
    daemon.stop()

    # More was said meanwhile than the pipe and our reader's buffer could hold: the daemon kept it, and went on.
    said_meanwhile = [line for line in daemon.log.all() if paused <= (logged_at(line) or paused) < resumed]
    assert sum(len(line) + 1 for line in said_meanwhile) > pipe_size + io.DEFAULT_BUFFER_SIZE
    assert "log lines dropped" not in daemon.log_text
