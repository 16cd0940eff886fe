"""A UDP socket on loopback that is read by a thread of its own."""

import contextlib
import socket
import threading


class UdpPort:
    def __init__(self, on_datagram, port=0, host="127.0.0.1"):
        self._socket = socket.socket(type=socket.SOCK_DGRAM)
        self._socket.bind((host, port))
        self.port = self._socket.getsockname()[1]
        self._reader = threading.Thread(target=self._read, args=(on_datagram,), daemon=True)
        self._reader.start()

    def _read(self, on_datagram):
        while (received := self._socket.recvfrom(65536))[1]:
            on_datagram(*received)

    def send(self, datagram, address):
        with contextlib.suppress(BrokenPipeError):
            self._socket.sendto(datagram, address)

    def close(self):
        # An unconnected socket complains about this, but still wakes its reader.
        with contextlib.suppress(OSError):
            self._socket.shutdown(socket.SHUT_RDWR)
        self._reader.join()
        self._socket.close()
