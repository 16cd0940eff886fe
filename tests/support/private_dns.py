"""Name service of the test's own, behind the system's resolver.

resolv.conf cannot name a port, so a test that uses the `private_dns` fixture is run by a second pytest, in network
and mount namespaces of its own, as is one that changes its routes with `private_routes`. That needs no root, and no
switch in the daemon.
"""

import os
import socket
import subprocess
import sys
import threading

import pytest

from .program import Program
from .udp import UdpPort

INSIDE = "TARNVEL_TEST_IN_NAMESPACES"
# The fixtures that a test needs namespaces of its own for.
_NAMESPACED = {"private_dns", "private_routes"}


def relocated(item):
    """The test itself, or one that runs it in the namespaces if it needs them."""
    if _NAMESPACED.isdisjoint(item.fixturenames) or INSIDE in os.environ:
        return item

    def run_in_namespaces(tmp_path):
        env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_")}
        inner = subprocess.run(
            ["unshare", "--map-root-user", "--net", "--mount", "sh", "-c", 'ip link set lo up && exec "$@"', "-",
             sys.executable, "-m", "pytest", "--quiet", "--basetemp", tmp_path / "t", f"{item.path}::{item.name}"],
            env=env | {INSIDE: "1", "PATH": env["PATH"] + ":/usr/sbin"})
        assert inner.returncode == 0, "the test failed in its namespaces; see its output"

    return pytest.Function.from_parent(item.parent, name=item.name, callobj=run_in_namespaces)


class _LateAnswers:
    """A name server that gives each of its names' addresses only after that name's delay."""

    def __init__(self, addresses, delays):
        self._addresses = addresses
        self._delays = delays
        self._timers = []
        self._udp = UdpPort(self._answer)
        self.port = self._udp.port

    def _answer(self, query, source):
        labels, at = [], 12
        while length := query[at]:
            labels.append(query[at + 1:at + 1 + length].decode())
            at += 1 + length
        question = query[12:at + 5]
        name, wants_address = ".".join(labels), question[-4:-2] == b"\0\1"
        record = b"\xc0\x0c\0\1\0\1\0\0\0\0\0\4" + socket.inet_aton(self._addresses[name]) if wants_address else b""
        answer = query[:2] + b"\x81\x80\0\1" + (b"\0\1" if record else b"\0\0") + b"\0\0\0\0" + question + record
        timer = threading.Timer(self._delays[name], self._udp.send, (answer, source))
        self._timers.append(timer)
        timer.start()

    def close(self):
        for timer in self._timers:
            timer.cancel()
        self._udp.close()


class PrivateDns:
    """Answers for the domain "test". Until `serve` is called, and after `stop`, nobody answers."""

    def __init__(self, directory):
        assert INSIDE in os.environ
        self.program = None
        self.late = None
        for name, text in ("resolv.conf", "nameserver 127.0.0.1\n"), ("nsswitch.conf", "hosts: files dns\n"):
            (directory / name).write_text(text)
            subprocess.run(["mount", "--bind", directory / name, f"/etc/{name}"], check=True)

    def serve(self, hosts, srv=(), unanswered=(), late=None):
        """From now on exactly these records exist. Questions about names in the `unanswered` domains go unanswered
        until the client gives up, as when their name servers are down, and the hosts in `late` are answered only
        after their number of seconds.

        serve({"proxy.example.test": "127.0.0.1"}, srv=[("_sip._udp.example.test", "proxy.example.test", 5060)])

        An SRV record may go on with its priority and weight.
        """
        self.stop()
        late = late or {}
        self.late = _LateAnswers(hosts, late) if late else None
        # --no-daemon also skips the change of user, which a user namespace would refuse.
        self.program = Program(
            "dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
            "--listen-address=127.0.0.1", "--local=/test/", "--log-queries",
            *(f"--host-record={name},{address}" for name, address in hosts.items() if name not in late),
            *(f"--server=/{name}/127.0.0.1#{self.late.port}" for name in late),
            *("--srv-host=" + ",".join(map(str, record)) for record in srv),
            # Nothing listens on the discard port, and no error comes back to the client.
            *(f"--server=/{domain}/127.0.0.1#9" for domain in unanswered))
        self.program.expect_log("started")

    def stop(self):
        if self.program:
            self.program.kill()
        if self.late:
            self.late.close()
            self.late = None
