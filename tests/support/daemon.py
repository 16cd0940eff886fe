"""The real executable, run as a daemon with a home of its own."""

import contextlib
import fcntl
import http.client
import json
import os
import pathlib
import signal
import socket
import sqlite3
import subprocess
import threading
from dataclasses import dataclass

from .ports import free_port
from .waiting import PATIENCE, Inbox, until

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = ROOT / os.environ.get("TARNVEL_BUILD_DIR", "build/asan")
EXECUTABLE = BUILD / "tarnvel-voice"
# The same program, built with a crash-report endpoint and a release credential.
PROVISIONED = BUILD / "tarnvel-voice-provisioned"


@dataclass
class Answer:
    status: int
    headers: http.client.HTTPMessage
    body: bytes

    @property
    def text(self):
        return self.body.decode()

    @property
    def json(self):
        assert self.status < 300, f"{self.status} {self.text}"
        return json.loads(self.body)

    @property
    def said(self):
        return self.status, self.text


class EventStream(Inbox):
    """One client of /events."""

    def __init__(self, connection):
        super().__init__()
        self._socket = connection.sock
        self.response = connection.getresponse()
        self._socket.settimeout(None)
        self.ended_properly = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        with contextlib.suppress(OSError, http.client.HTTPException):
            while piece := self.response.read1():
                *lines, pending = (pending + piece).split(b"\n")
                for line in lines:
                    if line.startswith(b"data: "):
                        self.put(json.loads(line[6:]))
            self.ended_properly = True
        self.close()

    def expect(self, kind, timeout=PATIENCE, **fields):
        """The oldest event of this kind with these fields that was not expected before."""
        wanted = {"kind": kind, **fields}
        return self.take(lambda event: wanted.items() <= event.items(), wanted, timeout)

    def disconnect(self):
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)


class Daemon:
    """Change `env` or prepare `data_dir`, then `start`. It can be stopped and started again."""

    def __init__(self, home):
        self.home = home
        self.data_dir = home / ".local/share/tarnvel-voice"
        self.port = free_port()
        self.bind = f"127.0.0.1:{self.port}"
        self.env = {
            **{name: value for name, value in os.environ.items() if name.endswith("SAN_OPTIONS")},
            "PATH": os.environ["PATH"],
            "HOME": str(home),
            "XDG_DATA_HOME": str(home / ".local/share"),
            "XDG_CONFIG_HOME": str(home / ".config"),
            "XDG_CACHE_HOME": str(home / ".cache"),
            "NO_COLOR": "1",
            "TARNVEL_LOG": os.environ.get("TARNVEL_LOG", "info"),
            # Nothing listens on the discard port, so a test that names no server of its own reaches none.
            "TARNVEL_PLATFORM_URL": "http://127.0.0.1:9",
            "HF_ENDPOINT": "http://127.0.0.1:9",
        }
        self.process = None
        self.token = None
        self.log = Inbox()
        self._reading_log = threading.Event()
        self._events = None
        home.mkdir(parents=True, exist_ok=True)

    def launch(self, *options, executable=EXECUTABLE, wrapper=()):
        """Starts the process and waits for nothing."""
        self.process = subprocess.Popen(
            [*wrapper, executable, "serve", "--bind", self.bind, *options],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._reading_log.set()
        self.log = Inbox.of_lines(self.process.stderr, self._reading_log)

    def start(self, token_stdout=False, **how):
        self.launch(*["--token-stdout"] * token_stdout, **how)
        self.expect_log("API serving")
        if token_stdout:
            self.ready_line = self.process.stdout.readline()
            self.token = json.loads(self.ready_line)["token"]
        else:
            self.token = (self.data_dir / "daemon.token").read_text()
        self._events = self.open_events()
        return self

    def wait(self):
        """The exit status, once the whole log has been read."""
        try:
            return self.process.wait(2 * PATIENCE)
        finally:
            self.process.kill()
            self.log.wait_closed()

    def stop(self, how=signal.SIGTERM):
        """An orderly shutdown. A sanitizer that found something makes it fail."""
        self.process.send_signal(how)
        status = self.wait()
        assert status == 0, f"exit status {status}\n{self.log_text}"

    def kill(self):
        self.process.kill()
        self.wait()

    @contextlib.contextmanager
    def log_unread(self):
        """Meanwhile nobody reads standard error, whose pipe holds only one page. Gives how much that is."""
        pipe = self.process.stderr.fileno()

        def shrunk():
            # A pipe holding more than the new size refuses it until it has been read.
            with contextlib.suppress(BlockingIOError, OSError):
                return fcntl.fcntl(pipe, fcntl.F_SETPIPE_SZ, 4096)

        until(shrunk, "a pipe of one page")
        self._reading_log.clear()
        try:
            yield fcntl.fcntl(pipe, fcntl.F_GETPIPE_SZ)
        finally:
            self._reading_log.set()

    @property
    def log_text(self):
        return "\n".join(self.log.all())

    def expect_log(self, text, timeout=PATIENCE):
        return self.log.take(lambda line: text in line, f"the log line {text!r}", timeout)

    @property
    def events(self):
        """Everything published since the start."""
        return self._events

    def _send(self, method, path, body=None, headers=None, timeout=2 * PATIENCE):
        """A `body` of bytes is sent as it is, any other as JSON. A header set to None is left out."""
        all_headers = {"Host": self.bind, "Authorization": f"Bearer {self.token}"}
        if body is not None:
            body = body if isinstance(body, bytes) else json.dumps(body).encode()
            all_headers |= {"Content-Type": "application/json", "Content-Length": len(body)}
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        connection.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for name, value in (all_headers | (headers or {})).items():
            if value is not None:
                connection.putheader(name, value)
        connection.endheaders(body)
        return connection

    def request(self, method, path, body=None, headers=None, **how):
        with contextlib.closing(self._send(method, path, body, headers, **how)) as connection:
            response = connection.getresponse()
            return Answer(response.status, response.headers, response.read())

    def get(self, path):
        return self.request("GET", path)

    def post(self, path, body=None, **how):
        return self.request("POST", path, body, **how)

    def put(self, path, body):
        return self.request("PUT", path, body)

    def delete(self, path):
        return self.request("DELETE", path)

    def open_events(self):
        return EventStream(self._send("GET", "/events"))

    def shared_files(self):
        """What in the data directory another local user could read or enter."""
        return [path for path in [self.data_dir, *self.data_dir.rglob("*")] if path.lstat().st_mode & 0o077]

    def sql(self, statement, *parameters):
        """Runs one statement on the daemon's database, and gives its rows."""
        with contextlib.closing(sqlite3.connect(self.data_dir / "tarnvel.db", timeout=PATIENCE)) as db, db:
            return db.execute(statement, parameters).fetchall()

    def run(self, *arguments, wrapper=(), **how):
        """Runs a client command as the same user."""
        return subprocess.run([*wrapper, EXECUTABLE, *arguments], env=self.env, capture_output=True, text=True,
                              timeout=2 * PATIENCE, **how)
