"""The executable as a client, and a local API that answers whatever a test makes it."""

import http.server
import json
import os
import pathlib
import subprocess
import threading

from .daemon import EXECUTABLE
from .waiting import PATIENCE


def write_control_file(directory, bind, token="token", pid=os.getpid(), **other):
    """By default it names this process, which holds the listeners of every `ScriptedApi`."""
    directory.mkdir(parents=True, exist_ok=True)
    control = {"version": 1, "bind": bind, "token": token, "pid": pid}
    (directory / "control.json").write_text(json.dumps(control | other))


# Another local user, with ids of its own and no groups.
STRANGER = 40001


def as_user(uid):
    """What runs a command as that user."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", "--"]


# Answers every GET like a daemon with nothing to show, and prints the Authorization that each brought. An IPv6
# socket takes IPv6 alone.
_LISTENER = """
import http.server, socket, sys
host, port = sys.argv[1], int(sys.argv[2])
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        print(self.headers.get("Authorization"), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"[]")
    def log_message(self, *_):
        pass
class Server(http.server.HTTPServer):
    address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
    def server_bind(self):
        if self.address_family == socket.AF_INET6:
            self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        super().server_bind()
server = Server((host, port), Answer)
print("listening", flush=True)
server.serve_forever()
"""


class Listener:
    """A process of `uid`, or of this user, that answers on the port. `authorizations` holds what it was sent."""

    def __init__(self, host, port, uid=None):
        # The system's own Python, which every user may run.
        command = [*(as_user(uid) if uid else []), "/usr/bin/python3", "-c", _LISTENER, host, str(port)]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
        self.authorizations = None

    def __enter__(self):
        assert self.process.stdout.readline() == "listening\n"
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.authorizations = self.process.communicate(timeout=PATIENCE)[0].splitlines()


def start_client(daemon, *arguments, wrapper=(), **how):
    """A client command of the daemon's user that is still running, with pipes for its three streams."""
    pipes = dict.fromkeys(("stdin", "stdout", "stderr"), subprocess.PIPE)
    return subprocess.Popen([*wrapper, EXECUTABLE, *arguments], env=daemon.env, **pipes | how)


def outcome(process):
    """Exit status, standard output and standard error of `Daemon.run`."""
    return process.returncode, process.stdout, process.stderr


class McpClient:
    """One `mcp` process. Leaving the `with` block ends its input, which must end it in order."""

    def __init__(self, daemon, wrapper=()):
        self.process = start_client(daemon, "mcp", wrapper=wrapper)
        self._next_id = 0

    def __enter__(self):
        return self

    def __exit__(self, *_):
        assert self.process.communicate(timeout=PATIENCE) == (b"", b"")
        assert self.process.returncode == 0

    def request(self, method, params=None):
        self._next_id += 1
        message = {"jsonrpc": "2.0", "id": self._next_id, "method": method, "params": params or {}}
        self.process.stdin.write(json.dumps(message).encode() + b"\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        assert reply["id"] == self._next_id
        return reply["result"]

    def call(self, tool, **arguments):
        """Whether the tool failed, and its text."""
        result = self.request("tools/call", {"name": tool, "arguments": arguments})
        (content,) = result["content"]
        return result["isError"], content["text"]


# Runs a program under a filter such as a sandbox installs: a socket of the kernel's netlink family is refused.
NO_NETLINK = ["/usr/bin/python3", "-c", """
import ctypes, os, platform, struct, sys
audit_arch, socket_call = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}[platform.machine()]
def op(code, true, false, value):
    return struct.pack("HBBI", code, true, false, value)
load, equal, answer = 0x20, 0x15, 0x06
allow, refuse = 0x7FFF0000, 0x00050000 | 1  # EPERM
program = b"".join([
    op(load, 0, 0, 4), op(equal, 1, 0, audit_arch), op(answer, 0, 0, 0),
    op(load, 0, 0, 0), op(equal, 0, 3, socket_call),
    op(load, 0, 0, 16), op(equal, 0, 1, 16),  # AF_NETLINK
    op(answer, 0, 0, refuse), op(answer, 0, 0, allow)])
class Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]
libc = ctypes.CDLL(None, use_errno=True)
assert libc.prctl(38, 1, 0, 0, 0) == 0  # no new privileges
assert libc.prctl(22, 2, ctypes.byref(Program(len(program) // 8, program)), 0, 0) == 0
os.execv(sys.argv[1], sys.argv[1:])
"""]


# Listens on the port in this network namespace as `uid`, and takes each connection on to the same port in another.
_FORWARDER = """
import ctypes, os, socket, sys, threading
port, namespace, uid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
os.setresuid(0, uid, 0)
listener = socket.create_server(("127.0.0.1", port))
os.setresuid(0, 0, 0)
assert ctypes.CDLL(None).setns(os.open(namespace, os.O_RDONLY), 0x40000000) == 0  # CLONE_NEWNET
os.setgroups([])
os.setresgid(uid, uid, uid)
os.setresuid(uid, uid, uid)
def copy(source, sink):
    while piece := source.recv(65536):
        sink.sendall(piece)
    sink.shutdown(socket.SHUT_WR)
print("listening", flush=True)
while True:
    near, _ = listener.accept()
    far = socket.create_connection(("127.0.0.1", port))
    for pair in (near, far), (far, near):
        threading.Thread(target=copy, args=pair, daemon=True).start()
"""


class Forwarder:
    """A process of `uid` that listens at 127.0.0.1 on the port here and carries each connection on to the port in
    the network namespace at `namespace`, as a container's port is published."""

    def __init__(self, port, namespace, uid):
        self.process = subprocess.Popen(["/usr/bin/python3", "-c", _FORWARDER, str(port), namespace, str(uid)],
                                        stdout=subprocess.PIPE, text=True)

    def __enter__(self):
        assert self.process.stdout.readline() == "listening\n"
        return self

    def __exit__(self, *_):
        self.process.kill()
        self.process.communicate(timeout=PATIENCE)


class ScriptedApi(http.server.ThreadingHTTPServer):
    """Gives the answers that a sound daemon would not.

    `answers` maps "GET /path" to bytes, to a value for JSON, or to (status, bytes, headers). `requests` holds
    what was asked, apart from the health checks, as "GET /path?query body"; `authorizations` holds the
    Authorization header of every request, health checks included.
    """

    def __init__(self, port=0):
        super().__init__(("127.0.0.1", port), _Handler)
        self.bind = f"127.0.0.1:{self.server_port}"
        self.answers = {"GET /health": (204, b"", {})}
        self.requests = []
        self.authorizations = []
        threading.Thread(target=self.serve_forever, args=(0.01,), daemon=True).start()

    def __exit__(self, *_):
        self.shutdown()
        self.server_close()


class _Handler(http.server.BaseHTTPRequestHandler):
    def _answer(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        self.server.authorizations.append(self.headers.get("Authorization"))
        if self.path != "/health":
            self.server.requests.append(f"{self.command} {self.path} {body}".strip())
        answer = self.server.answers.get(f"{self.command} {self.path.partition('?')[0]}", (404, b"", {}))
        if not isinstance(answer, tuple):
            answer = 200, answer if isinstance(answer, bytes) else json.dumps(answer).encode(), {}
        status, body, headers = answer
        self.send_response(status)
        for name, value in ({"Content-Length": len(body)} | headers).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_DELETE = _answer

    def log_message(self, *_):
        pass
