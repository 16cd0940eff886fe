"""A bad network between the daemon and its provider."""

import collections
import random

from .ports import free_port
from .udp import UdpPort

# Left to chance, now and then every copy of a message would be lost, and no phone gets over that.
MOST_LOSSES_OF_ONE_MESSAGE = 2


class BadNetwork:
    """Stands in for the provider. Each way it loses a share of the SIP datagrams, and repeats as many, at
    once and again out of order. Like a NAT it puts its own address in place of the daemon's.
    """

    def __init__(self, provider, share):
        self.password = provider.password
        self.uri = provider.uri
        self.address = ("127.0.0.1", free_port())
        self.lost = collections.Counter()
        self.repeated = 0
        self._provider = provider.address
        self._share = share
        self._daemon = None
        self._late = None
        self._random = random.Random(1)
        self._udp = UdpPort(self._relay, self.address[1])

    def close(self):
        self._udp.close()

    def _relay(self, datagram, source):
        if source == self._provider:
            old, new, destination = self.address, self._daemon, self._daemon
        else:
            self._daemon = source
            old, new, destination = source, self.address, self._provider
        datagram = datagram.replace(b"127.0.0.1:%d" % old[1], b"127.0.0.1:%d" % new[1])

        luck, late, self._late = self._random.random(), self._late, None
        if luck < self._share and self.lost[datagram] < MOST_LOSSES_OF_ONE_MESSAGE:
            self.lost[datagram] += 1
            return
        self._udp.send(datagram, destination)
        if late:
            self._udp.send(*late)
        if luck > 1 - self._share:
            self._udp.send(datagram, destination)
            self._late = datagram, destination
            self.repeated += 1
