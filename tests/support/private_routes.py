"""Routes of the test's own, in the network namespace that a test with the `private_routes` fixture runs in (see
`private_dns.relocated`). Everything stays on loopback."""

import os
import subprocess

from .private_dns import INSIDE


def _ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


class PrivateRoutes:
    """`cut("127.0.0.2")` takes the road to that address away, as when a network goes: whatever is sent there fails
    with "Network is unreachable" until `mend`. What comes from there still arrives."""

    def __init__(self):
        assert INSIDE in os.environ
        # The rules that take a loopback address away come before the one that finds them all.
        _ip("rule", "add", "pref", "100", "lookup", "local")
        _ip("rule", "del", "pref", "0", "lookup", "local")
        self._cut = set()

    def cut(self, host):
        _ip("rule", "add", "pref", "10", "to", host, "unreachable")
        self._cut.add(host)

    def mend(self, host):
        _ip("rule", "del", "pref", "10", "to", host, "unreachable")
        self._cut.discard(host)

    def mend_all(self):
        for host in list(self._cut):
            self.mend(host)
