"""The scripted peer's media: PCMU and telephone events (RFC 3550, 3551 and 4733), and the SDP that describes them."""

import array
import collections
import heapq
import itertools
import random
import re
import secrets
import struct
import threading
import time
from dataclasses import dataclass, field

from .audio import Listener, Sound
from .udp import UdpPort
from .waiting import PATIENCE, Inbox

RATE = 8000
FRAME = 160
PCMU = 0
KEYS = "0123456789*#ABCD"
_HEADER = struct.Struct("!BBHII")
_EVENT = struct.Struct("!BBH")
_END_OF_EVENT = 0x80
_BIAS = 0x84
_MIRRORED = {"sendrecv": "sendrecv", "sendonly": "recvonly", "recvonly": "sendonly", "inactive": "inactive"}


def _encode(sample):
    magnitude = min(abs(sample) + _BIAS, 0x7FFF)
    exponent = magnitude.bit_length() - 8
    return ~((sample < 0) << 7 | exponent << 4 | magnitude >> (exponent + 3) & 0xF) & 0xFF


def _decode(code):
    magnitude = (((~code & 0xF) << 3) + _BIAS << (~code >> 4 & 7)) - _BIAS
    return magnitude if code & 0x80 else -magnitude


def pcmu_frames(sound):
    """Its 20 ms frames as PCMU payloads."""
    return [bytes(map(_encode, block.samples)) for block in sound.at_rate(RATE).blocks()]


def _then(action):
    """An empty sequence that does something when it is reached."""
    action()
    yield from ()


def direction_of(sdp):
    return next((direction for direction in _MIRRORED if f"a={direction}" in sdp), "sendrecv")


@dataclass
class Packet:
    payload_type: int
    marker: bool
    sequence: int
    timestamp: int
    ssrc: int
    payload: bytes

    @classmethod
    def parse(cls, datagram):
        _, second, *numbers = _HEADER.unpack_from(datagram)
        return cls(second & 0x7F, second > 0x7F, *numbers, datagram[_HEADER.size:])

    def __bytes__(self):
        second = self.marker << 7 | self.payload_type
        return _HEADER.pack(0x80, second, self.sequence % 2**16, self.timestamp % 2**32, self.ssrc) + self.payload


@dataclass
class _Stall:
    packets: int
    after: int
    alone_for: int
    released: threading.Event
    held: list = field(default_factory=list)


class RtpSession(Listener):
    """Once started it sends a packet every 20 ms, of silence if need be, for as long as `sending` is true.

    It sends from `host`, which is the address that its descriptions name unless `described` names another, as behind
    a NAT. Its stream is its `ssrc` and `next_sequence`, unless it is `copying` another session's, with timestamps of
    its own.
    """

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.described = None
        self.packets = Inbox()
        self.keys = Inbox()
        self.sending = True
        # Whether its timestamps go on while it sends nothing: a phone may stop them over a pause.
        self.counts_pauses = True
        # In 20 ms frames.
        self.packet_frames = 1
        # None describes a phone without telephone events.
        self.event_type = 101
        self.remote = None
        self.ssrc = secrets.randbits(32)
        self.next_sequence = secrets.randbits(15)
        self.copying = None
        # The latest `Packet` sent, and when.
        self.last_sent = None
        self._version = itertools.count(1)
        self._heard = array.array("h")
        self._ended_events = set()
        self._frames = iter(())
        self._events = collections.deque()
        self._stopped = threading.Event()
        self._stalled = None
        self._hurried = None
        self._delay = (0, 0)
        self._delayed = []
        self._order = itertools.count()
        self._in_transit = threading.Condition()
        self._last_delivery = 0
        self._sender = None
        self._carrier = None
        self._udp = UdpPort(self._receive, host=host)
        self._old_ports = []

    @property
    def port(self):
        return self._udp.port

    def sdp(self, direction="sendrecv"):
        events = [self.event_type] if self.event_type else []
        host, port = self.described or (self.host, self._udp.port)
        return "\r\n".join([
            "v=0", f"o=- 1 {next(self._version)} IN IP4 {host}", "s=-", f"c=IN IP4 {host}", "t=0 0",
            f"m=audio {port} RTP/AVP {' '.join(map(str, [PCMU, *events]))}", f"a=rtpmap:{PCMU} PCMU/{RATE}",
            *(f"a=rtpmap:{kind} telephone-event/{RATE}" for kind in events), f"a={direction}", ""])

    def take_sdp(self, sdp):
        self.remote = re.search(r"c=IN IP4 (\S+)", sdp)[1], int(re.search(r"m=audio (\d+)", sdp)[1])
        if self.event_type and (events := re.search(rf"a=rtpmap:(\d+) telephone-event/{RATE}\b", sdp)):
            self.event_type = int(events[1])

    def answer(self, offer):
        self.take_sdp(offer)
        return self.sdp(_MIRRORED[direction_of(offer)])

    def start(self):
        if not self._sender:
            self._sender = threading.Thread(target=self._send_frames, daemon=True)
            self._sender.start()

    def stop(self):
        """Sends no more, and goes on listening."""
        self._stopped.set()

    def close(self):
        self.stop()
        if self._sender:
            self._sender.join()
        for port in [*self._old_ports, self._udp]:
            port.close()

    def rebind(self):
        """Sends from another port from now on, as through a NAT that has dropped its binding and made another."""
        # The old one still listens, and is closed with the session: the sender may be using it.
        self._old_ports.append(self._udp)
        self._udp = UdpPort(self._receive, host=self.host)

    def send(self, packet):
        """A `Packet`, or any bytes. A stream that the far end has set to port 0 gets nothing (RFC 3264 section 6)."""
        if isinstance(packet, Packet):
            self.last_sent = (packet, time.monotonic())
        if self.remote[1]:
            self._udp.send(bytes(packet), self.remote)

    def hold_up(self, packets, after=0, alone_for=0):
        """Holds back the next packets that it sends, from `after` packets on, and then sends them at once, as a
        stalled network does; the first of them `alone_for` packets before the others. Gives an event that is set
        once they have gone."""
        released = threading.Event()
        self._stalled = _Stall(packets, after, alone_for, released)
        return released

    def delay(self, seconds, jitter=0):
        """From now on each packet takes `seconds` longer, and up to `jitter` more at random, on its way; they keep
        their order, as on one slow link."""
        with self._in_transit:
            self._delay = (seconds, jitter)
            if not self._carrier:
                self._carrier = threading.Thread(target=self._carry, daemon=True)
                self._carrier.start()

    def hurry(self, packets, pace):
        """Sends the next packets `pace` times as fast as real time, as a burst or a fast clock does. Gives an event
        that is set once they have gone."""
        done = threading.Event()
        self._hurried = [packets, pace, done]
        return done

    def pressing(self):
        """Whether keys are still to be sent."""
        return bool(self._events)

    def say(self, sound):
        """In place of whatever was being said. Gives an event that is set once the last of it has gone."""
        said = threading.Event()
        self._frames = itertools.chain(pcmu_frames(sound), _then(said.set))
        return said

    def keep_saying(self, sound):
        self._frames = itertools.cycle(pcmu_frames(sound))

    def press(self, keys, seconds=0.08):
        """Each for `seconds`, reported every 20 ms under the timestamp at which it began (RFC 4733 section 2.5.1.2),
        with its end sent three times, and then a gap."""
        length = round(seconds * RATE / FRAME)
        for key in keys:
            code = KEYS.index(key)
            self._events.extend((frames == 1, _EVENT.pack(code, 10, frames * FRAME)) for frames in range(1, length))
            self._events.extend([(False, _EVENT.pack(code, _END_OF_EVENT | 10, length * FRAME))] * 3 + [None] * 3)

    def reports_left(self):
        """Of the keys that are still to be sent."""
        return len(self._events)

    def expect_keys(self, keys, timeout=PATIENCE):
        heard = "".join(self.keys.take(bool, f"the keys {keys}", timeout) for _ in keys)
        assert heard == keys, f"heard the keys {heard}"

    def heard(self):
        return Sound(self._heard[:], RATE)

    def _numbered(self):
        """The SSRC and the sequence number of the next packet."""
        if stream := self.copying:
            return stream.ssrc, stream.next_sequence
        self.next_sequence += 1
        return self.ssrc, self.next_sequence - 1

    def _send_frames(self):
        due, event_start, timestamp, gathered = time.monotonic(), 0, 0, []
        while not self._stopped.wait(due - time.monotonic()):
            due += FRAME / RATE / self._pace()
            frame = next(self._frames, bytes([_encode(0)]) * FRAME)
            if self._events and (event := self._events.popleft()):
                is_first, payload = event
                event_start = timestamp if is_first else event_start
                ssrc, sequence = self._numbered()
                self._send_in_time(Packet(self.event_type, is_first, sequence, event_start, ssrc, payload))
            elif self.sending:
                gathered.append(frame)
                if len(gathered) >= self.packet_frames:
                    start = timestamp - (len(gathered) - 1) * FRAME
                    ssrc, sequence = self._numbered()
                    self._send_in_time(Packet(PCMU, start == 0, sequence, start, ssrc, b"".join(gathered)))
                    gathered = []
            elif not self.counts_pauses:
                continue
            timestamp += FRAME

    def _pace(self):
        if not (hurried := self._hurried):
            return 1
        hurried[0] -= 1
        if hurried[0] <= 0:
            self._hurried = None
            hurried[2].set()
        return hurried[1]

    def _send_in_time(self, packet):
        if not (stall := self._stalled) or stall.after > 0:
            if stall:
                stall.after -= 1
            return self._transmit(packet)
        stall.held.append(packet)
        if stall.alone_for and len(stall.held) == stall.packets - stall.alone_for:
            self._transmit(stall.held[0])
        if len(stall.held) == stall.packets:
            self._stalled = None
            for each in stall.held[1 if stall.alone_for else 0:]:
                self._transmit(each)
            stall.released.set()

    def _transmit(self, packet):
        with self._in_transit:
            seconds, jitter = self._delay
            if not self._carrier or not (seconds or jitter or self._delayed):
                return self.send(packet)
            at = max(time.monotonic() + seconds + random.uniform(0, jitter), self._last_delivery)
            self._last_delivery = at
            heapq.heappush(self._delayed, (at, next(self._order), packet))
            self._in_transit.notify()

    def _carry(self):
        with self._in_transit:
            while not self._stopped.is_set():
                if not self._delayed:
                    self._in_transit.wait(0.1)
                elif (wait := self._delayed[0][0] - time.monotonic()) > 0:
                    self._in_transit.wait(wait)
                else:
                    self.send(heapq.heappop(self._delayed)[2])

    def _receive(self, datagram, _source):
        # RTCP has no port of its own here, and may be aimed at this one by the session next door (RFC 5761).
        if len(datagram) < _HEADER.size or 192 <= datagram[1] <= 223:
            return
        packet = Packet.parse(datagram)
        if packet.payload_type == PCMU:
            self._heard.extend(list(map(_decode, packet.payload)))
        elif packet.payload_type == self.event_type:
            code, flags, _ = _EVENT.unpack_from(packet.payload)
            if flags & _END_OF_EVENT and (packet.ssrc, packet.timestamp) not in self._ended_events:
                self._ended_events.add((packet.ssrc, packet.timestamp))
                self.keys.put(KEYS[code])
        self.packets.put(packet)
