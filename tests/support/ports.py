"""Ports that no other test is using or about to use."""

import random
import socket

# Below the range from which the kernel picks ports for outgoing connections.
_RANGE = range(10_000, 30_000)
_claims = []


def _claim(port):
    """An abstract socket is a lock between all test processes that ends with its holder."""
    lock = socket.socket(socket.AF_UNIX)
    try:
        lock.bind(f"\0tarnvel-test-port-{port}")
        for kind in socket.SOCK_STREAM, socket.SOCK_DGRAM:
            with socket.socket(type=kind) as probe:
                probe.bind(("127.0.0.1", port))
    except OSError:
        lock.close()
        return False
    _claims.append(lock)
    return True


def free_port(count=1):
    """The first of `count` ports in a row, free for TCP and UDP until the test ends."""
    while True:
        first = random.choice(_RANGE)
        if all(_claim(port) for port in range(first, first + count)):
            return first


def release_ports():
    while _claims:
        _claims.pop().close()
