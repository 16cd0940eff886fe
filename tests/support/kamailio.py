"""A real provider: registrar and record-routing proxy. It knows every user name, with one password."""

import pathlib

from .ports import free_port
from .program import Program
from .sip_peer import SipPeer
from .waiting import until

CONFIG = pathlib.Path(__file__).with_name("kamailio.cfg")


class Kamailio:
    """Stopping it forgets every registration. It may be started again, also at another `host` or `port`."""

    password = "secret"

    def __init__(self, directory):
        self.host = "127.0.0.1"
        self.port = free_port()
        self.program = None
        self._directory = directory
        directory.mkdir()

    @property
    def address(self):
        return self.host, self.port

    def uri(self, user):
        return f"sip:{user}@{self.host}:{self.port}"

    def start(self, qop=True):
        """`qop` decides whether its challenges carry one."""
        self.program = Program("kamailio", "-f", CONFIG, "-DD", "-E", "-Y", self._directory, "-m", 16,
                               "-l", f"udp:{self.host}:{self.port}", *["-A", "WITH_QOP"] * qop)
        with SipPeer() as probe:
            def answers():
                assert self.program.process.poll() is None, "kamailio did not start"
                probe.request("OPTIONS", f"sip:{self.host}:{self.port}")
                return probe.received.all()

            until(answers, "kamailio to answer")
        return self

    def stop(self):
        if self.program:
            self.program.kill()
