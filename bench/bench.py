#!/usr/bin/env python3
"""The daemon and a real phone, baresip, side by side in one run, on one private sound card and one provider.

    bench.py [--minutes M]

Each measurement runs on both, one after the other, so that both see the same machine. It needs root, for the
packet capture on the loopback interface. With --minutes, the delay from RTP to the speaker is measured again after
a call of that length.
"""

import argparse
import array
import contextlib
import ctypes
import json
import math
import multiprocessing
import os
import pathlib
import re
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))

from support.audio import RATE, Sound, silence, tone  # noqa: E402
from support.baresip import Baresip  # noqa: E402
from support.daemon import Daemon  # noqa: E402
from support.flows import Flow, greeting, message  # noqa: E402
from support.kamailio import Kamailio  # noqa: E402
from support.line import Line  # noqa: E402
from support.sip_peer import SipPeer  # noqa: E402
from support.sound_card import SoundCard  # noqa: E402
from support.ports import free_port  # noqa: E402
from support.program import Program  # noqa: E402
from support.waiting import until  # noqa: E402
import support.program  # noqa: E402

# A peer's log is shown when it stops, which helps a failed test; here it would bury the figures.
support.program.print = lambda *lines, **how: None

SO_TIMESTAMPNS = 35
SO_ATTACH_FILTER = 26
SOL_PACKET = 263
PACKET_STATISTICS = 6
# A 16-bit sample above this is sound; below it, the silence between bursts.
LOUD = 4000
# What makes baresip's delay from RTP to the speaker smallest.
TUNED = "jitter_buffer_delay 1-3\naudio_buffer 20-40"


def spread(values, unit="ms", scale=1000):
    values = sorted(v * scale for v in values)
    if not values:
        return {"n": 0}
    return {"n": len(values), "min": values[0], "p50": statistics.median(values),
            "p99": values[min(len(values) - 1, int(len(values) * 0.99))], "max": values[-1], "unit": unit}


def show(name, value):
    if isinstance(value, dict) and "p50" in value:
        more = "".join(f", {k} {v}" for k, v in value.items() if k not in ("n", "min", "p50", "p99", "max", "unit"))
        value = (f"min {value['min']:.1f} p50 {value['p50']:.1f} p99 {value['p99']:.1f} max {value['max']:.1f} "
                 f"{value['unit']} (n={value['n']}){more}")
    elif isinstance(value, dict):
        value = ", ".join(f"{k} {v:.3f}" if isinstance(v, float) else f"{k} {v}" for k, v in value.items())
    print(f"{name:<44} {value}", flush=True)


def footprint(pid, seconds):
    """Resident memory, CPU of one core and wake-ups a second of a process, over `seconds`."""
    proc = pathlib.Path(f"/proc/{pid}")

    def counters():
        """CPU nanoseconds and context switches of each thread."""
        found = {}
        for task in proc.glob("task/*"):
            with contextlib.suppress(FileNotFoundError, ProcessLookupError):
                cpu = int((task / "schedstat").read_text().split()[0])
                switches = sum(map(int, re.findall(r"ctxt_switches:\s+(\d+)", (task / "status").read_text())))
                found[task.name] = cpu, switches
        return found

    before = counters()
    time.sleep(seconds)
    after = counters()
    # A thread that has ended in between takes its share along; one that has begun brings all of its own.
    cpu, switches = (sum(now[i] - before.get(tid, (0, 0))[i] for tid, now in after.items()) for i in (0, 1))
    kb = dict((k, int(v)) for k, v in re.findall(r"(\w+):\s+(\d+) kB", (proc / "smaps_rollup").read_text()))
    # Most of the resident set is the code of shared libraries, which every process that maps them counts in
    # full; the anonymous memory is the process's own.
    return {"rss MiB": kb["Rss"] / 1024, "anon MiB": kb["Anonymous"] / 1024, "cpu %": cpu / seconds / 1e7,
            "wake-ups/s": switches / seconds, "threads": len(after)}


def _port_filter(ports, towards):
    """A kernel filter that passes only UDP datagrams to (or else from) the range of these ports.

    Unfiltered, the tap copies every packet on the loopback interface to us, and on a busy machine the backlog
    grows faster than it is read.
    """
    drop = 9
    program = [
        (0x30, 0, 0, 9),  # the protocol byte of the IPv4 header
        (0x15, 0, drop - 2, socket.IPPROTO_UDP),
        (0x28, 0, 0, 6),  # flags and fragment offset: a fragment past the first has no UDP header
        (0x45, drop - 4, 0, 0x1FFF),
        (0xB1, 0, 0, 0),  # the IPv4 header length into X
        (0x48, 0, 0, 2 if towards else 0),
        (0x35, 0, drop - 7, min(ports)),
        (0x25, drop - 8, 0, max(ports)),
        (0x06, 0, 0, 0xFFFF),
        (0x06, 0, 0, 0),
    ]
    code = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *step) for step in program))
    return code, struct.pack("HL", len(program), ctypes.addressof(code))


def _capture(ports, towards, payloads, stop, results):
    """Runs in a process of its own, so that no thread of the bench's can delay a time stamp."""
    packets = []

    def take(ip, stamps):
        """The kernel's time stamp of the packet."""
        seconds, nanos = struct.unpack("qq", stamps[0][2])
        header = (ip[0] & 0x0F) * 4
        source, destination = struct.unpack_from("!HH", ip, header)
        port, other = (destination, source) if towards else (source, destination)
        if ip[9] != socket.IPPROTO_UDP or port not in ports:
            pass
        elif payloads == "sip":
            message = bytes(ip[header + 8:])
            if call_id := re.search(rb"\r\n(?:Call-ID|i):\s*([^\r\n]+)", message, re.IGNORECASE):
                packets.append((seconds + nanos / 1e9, port, message.partition(b"\r\n")[0].decode(),
                                call_id[1].decode(), other))
        elif ip[header + 8] & 0xC0 == 0x80:
            packets.append((seconds + nanos / 1e9, port, ip[header + 9] & 0x7F,
                            ip[header + 20:] if payloads else b"", other))
        return seconds + nanos / 1e9

    with socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM) as tap:
        code, program = _port_filter(ports, towards)
        tap.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, program)
        tap.bind(("lo", 0x0800))
        tap.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        tap.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 24)
        tap.settimeout(0.1)
        results.send("listening")
        while not stop.is_set():
            with contextlib.suppress(TimeoutError):
                take(*tap.recvmsg(2000, 64)[:2])
        # What the kernel time-stamped before the stop still counts, however far behind we are.
        stopped = time.time()
        tap.setblocking(False)
        with contextlib.suppress(BlockingIOError):
            while take(*tap.recvmsg(2000, 64)[:2]) < stopped:
                pass
        _, dropped = struct.unpack("II", tap.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8))
    results.send((packets, dropped))


@contextlib.contextmanager
def captured(ports, towards=True, payloads=True):
    """Fills with (kernel time, port, payload type, payload, port at the other end) of the RTP sent to (or else
    from) these ports; with `payloads` "sip", with (kernel time, port, first line, Call-ID, port at the other end)
    of the SIP messages. A capture that could not keep up says how many packets it lost, as `packets.dropped`."""
    context = multiprocessing.get_context("fork")
    stop, (results, sender) = context.Event(), context.Pipe(duplex=False)
    capture = context.Process(target=_capture, args=(set(ports), towards, payloads, stop, sender))
    capture.start()
    assert results.recv() == "listening"
    packets = Packets()
    try:
        yield packets
    finally:
        stop.set()
        found, packets.dropped = results.recv()
        packets.extend(found)
        capture.join()


class Packets(list):
    dropped = 0


def answer_times(requests, responses):
    """From each call's first INVITE to its first 200 OK, which is the answer: a flow call has no other."""
    invited = {}
    for when, _, line, call_id, _ in requests:
        if line.startswith("INVITE "):
            invited.setdefault(call_id, when)
    answered = {}
    for when, _, line, call_id, _ in responses:
        if line.startswith("SIP/2.0 200 ") and call_id in invited:
            answered.setdefault(call_id, when - invited[call_id])
    return spread(answered.values()) | {"unanswered": len(invited) - len(answered),
                                        "over 100 ms": sum(t > 0.1 for t in answered.values())}


def is_audio(kind):
    return kind in (0, 8) or kind >= 96 and kind != 101


def gaps(packets):
    """Between one audio packet and the next of the same stream."""
    streams = {}
    for when, port, kind, _, other in packets:
        if is_audio(kind):
            streams.setdefault((port, other), []).append(when)
    return spread(b - a for times in streams.values() for a, b in zip(times, times[1:]))


class Levels:
    """Whether each millisecond at one of the card's devices is loud, as (time, loud)."""

    def __init__(self, card, device):
        self.levels = []
        env = {**os.environ, "PULSE_SERVER": card.server}
        self._parec = subprocess.Popen(["parec", "-d", f"{device}.monitor", "--latency-msec=5", "--format=s16le",
                                        "--rate=48000", "--channels=1"], stdout=subprocess.PIPE, env=env)
        self._thread = threading.Thread(target=self._read)
        self._thread.start()

    def _read(self):
        while block := self._parec.stdout.read(96):
            self.levels.append((time.time(), max(array.array("h", block)) > LOUD))

    def close(self):
        self._parec.terminate()
        self._thread.join()
        self._parec.wait()


def rtp_levels(packets):
    """(time, loud) of each audio packet: G.711 by its code, Opus decoded at 8000 Hz."""
    opus = ctypes.CDLL("libopus.so.0")
    decoder = ctypes.create_string_buffer(opus.opus_decoder_get_size(1))
    opus.opus_decoder_init(decoder, 8000, 1)
    pcm = (ctypes.c_int16 * 960)()
    for when, _, kind, payload, _ in packets:
        if kind in (0, 8):
            # The magnitude bits of a G.711 code grow with the level: inverted in μ-law, toggled in A-law.
            yield when, any((~byte if kind == 0 else byte ^ 0x55) & 0x70 >= 0x50 for byte in payload)
        elif is_audio(kind):
            count = opus.opus_decode(decoder, payload, len(payload), pcm, len(pcm), 0)
            yield when, max(pcm[:max(count, 0)], default=0) > LOUD


def onsets(levels):
    loud = [when for when, is_loud in levels if is_loud]
    return [b for a, b in zip(loud, loud[1:]) if b - a > 0.3]


def latency(before, after):
    starts = onsets(before)
    if not starts:
        return spread([])
    return spread(min((end - start for start in starts), key=abs)
                  for end in onsets(after) if starts[0] < end < starts[-1] + 0.3)


def bursts():
    """A 100 ms tone every 707 ms, so that onsets fall at every phase of a 20 ms frame."""
    burst = tone(1000, 0.1)
    burst = Sound(array.array("h", (2 * s for s in burst.samples)), RATE)
    return burst + silence(0.607)


def lasting(sound, seconds):
    """Repeated for at least that long."""
    return Sound(sound.samples * math.ceil(seconds / sound.seconds), sound.rate)


def speech():
    """Something to say for the CPU measurements: a tone that changes every half second."""
    return tone(440, 0.5) + tone(660, 0.5) + tone(550, 0.5) + silence(0.5)


class Bench(contextlib.ExitStack):
    def __init__(self, directory, minutes):
        super().__init__()
        self.dir = directory
        self.minutes = minutes
        self.results = {}
        self.card = self.enter_context(contextlib.closing(SoundCard())).plug_in()
        self.provider = Kamailio(directory / "kamailio").start(qop=False)
        self.callback(self.provider.stop)
        self.phones = 0

    def record(self, name, value):
        self.results[name] = value
        show(name, value)

    def far_phone(self, codec, says):
        self.phones += 1
        phone = Baresip(self.dir / f"far{self.phones}", self.provider, f"far{self.phones}", codec=codec, says=says,
                        auto_answer=True)
        self.callback(phone.stop)
        return phone.wait_registered()

    def their_phone(self, codec="pcmu", extra=""):
        """Registered as the same user as ours, which must have gone by then."""
        self.phones += 1
        phone = Baresip(self.dir / f"near{self.phones}", self.provider, "near", codec=codec,
                        sound_card=self.card, extra=extra)
        return phone

    @contextlib.contextmanager
    def our_phone(self, registered=True, recorded=False):
        """The far end chooses the codec."""
        daemon = Daemon(self.dir / f"home{self.phones}")
        self.phones += 1
        daemon.env |= self.card.env
        daemon.start()
        try:
            daemon.put("/settings/recording", {"enabled": recorded})
            line = Line(daemon, self.provider, "near") if registered else None
            yield daemon, line
        finally:
            daemon.stop()

    def start_to_registered(self, runs=10):
        ours = []
        with self.our_phone() as (daemon, line):
            pass
        secrets = self.dir / "secrets.json"
        secrets.write_text(json.dumps({f"near@{self.provider.host}": self.provider.password}))
        daemon.env["TARNVEL_DEV_SECRETS_FILE"] = str(secrets)
        for _ in range(runs):
            started = time.monotonic()
            daemon.launch()
            daemon.expect_log("state=registered")
            ours.append(time.monotonic() - started)
            daemon.process.terminate()
            daemon.wait()
        theirs = []
        for _ in range(runs):
            started = time.monotonic()
            phone = self.their_phone()
            phone.program.expect_log("200 OK")
            theirs.append(time.monotonic() - started)
            phone.stop()
        self.record("start to registered, ours", spread(ours))
        self.record("start to registered, baresip", spread(theirs))

    def idle(self):
        with self.our_phone() as (daemon, line):
            line.expect_state("registered")
            time.sleep(1)
            self.record("idle and registered, ours", footprint(daemon.process.pid, 10))
        phone = self.their_phone().wait_registered()
        time.sleep(1)
        self.record("idle and registered, baresip", footprint(phone.program.process.pid, 10))
        phone.stop()

    def calls(self, codec):
        far = self.far_phone(codec, speech())
        self.card.keep_saying(speech())
        with self.our_phone() as (daemon, line):
            call = line.dial(far.uri).active()
            time.sleep(2)
            with captured(far.rtp_ports) as sent:
                self.record(f"{codec} call, ours", footprint(daemon.process.pid, 20))
            self.record(f"{codec} RTP gap, ours", gaps(sent))
            with captured(far.rtp_ports) as sent, api_load(daemon):
                time.sleep(20)
            self.record(f"{codec} RTP gap under API load, ours", gaps(sent))
            call.hang_up()
            call.ended()
        phone = self.their_phone(codec).wait_registered()
        phone.dial(far.uri)
        phone.expect("CALL_ESTABLISHED")
        time.sleep(2)
        with captured(far.rtp_ports) as sent:
            self.record(f"{codec} call, baresip", footprint(phone.program.process.pid, 20))
        self.record(f"{codec} RTP gap, baresip", gaps(sent))
        phone.hang_up()
        phone.stop()
        self.card.fall_silent()

    def delays(self, codec):
        # Each side stops talking when its sound ends, and the far phone hangs up then.
        says = lasting(bursts(), 60 + self.minutes * 60)
        far = self.far_phone(codec, says)
        self.card.keep_saying(says)

        def measure(name, seconds=14):
            mic, speaker = Levels(self.card, "mic"), Levels(self.card, "speaker")
            try:
                with captured(far.rtp_ports) as sent, captured(far.rtp_ports, towards=False) as received:
                    time.sleep(seconds)
            finally:
                mic.close()
                speaker.close()
            self.record(f"{codec} microphone to RTP, {name}", latency(mic.levels, rtp_levels(sent)))
            self.record(f"{codec} RTP to speaker, {name}", latency(rtp_levels(received), speaker.levels))

        with self.our_phone() as (daemon, line):
            call = line.dial(far.uri).active()
            time.sleep(2)
            measure("ours")
            if self.minutes:
                time.sleep(self.minutes * 60)
                measure(f"ours after {self.minutes} min")
            call.hang_up()
            call.ended()
        for name, extra in ("baresip", ""), ("baresip tuned", TUNED):
            phone = self.their_phone(codec, extra).wait_registered()
            phone.dial(far.uri)
            phone.expect("CALL_ESTABLISHED")
            time.sleep(2)
            measure(name)
            phone.hang_up()
            phone.stop()
        self.card.fall_silent()

    def history_pages(self):
        with self.our_phone(registered=False) as (daemon, _):
            timings = {}
            stored = 0
            for count in 1_000, 100_000:
                seed_calls(daemon, count - stored)
                stored = count
                daemon.get("/calls")
                runs = []
                for _ in range(20):
                    started = time.monotonic()
                    answer = daemon.get("/calls")
                    runs.append(time.monotonic() - started)
                    assert answer.status == 200, answer.said
                timings[count] = statistics.median(runs)
                self.record(f"a page of /calls with {count} stored", spread(runs))
            self.record("ratio of 100,000 to 1,000", {"x": timings[100_000] / timings[1_000]})

    def flow_calls(self, count):
        """SIPp places the calls: the bench's own peer, in Python, cannot keep up with hundreds of them."""
        lines = math.ceil(count / MAX_CALLS_PER_LINE)
        shares = [count // lines + (n < count % lines) for n in range(lines)]
        # Every line's calls have begun before the first is hung up, with the measurement in between.
        hold = max(shares) / CALL_RATE + 35
        with self.our_phone(registered=False, recorded=True) as (daemon, _):
            flow = Flow(hello=greeting(tone(500, 2), then="box"), box=message(tone(700, 0.2), max_secs=300))
            callers = [SippCaller(self.dir / f"sipp{n}", daemon, f"near{n}", flow) for n in range(lines)]
            before = footprint(daemon.process.pid, 0.01)
            signalling = {caller.line_port for caller in callers}
            try:
                with captured(signalling, payloads="sip") as requests, \
                        captured(signalling, towards=False, payloads="sip") as responses:
                    for caller, share in zip(callers, shares):
                        caller.start(share, hold)
                    started = time.monotonic()
                    until(lambda: daemon_calls(daemon, "active") >= count or any(c.ended() for c in callers),
                          "every call answered", hold)
                    assert daemon_calls(daemon, "active") >= count, [caller.log() for caller in callers]
                    connected = time.monotonic() - started
                self.record(f"{count} flow calls, answer time", answer_times(requests, responses))
                time.sleep(2)
                with captured({caller.media_port for caller in callers}, payloads=False) as sent:
                    load = footprint(daemon.process.pid, 20)
                assert daemon_calls(daemon, "ended") == 0, "calls ended before the measurement did"
                self.record(f"{count} flow calls at once, ours",
                            load | {"rss before MiB": before["rss MiB"], "lines": lines,
                                    "all answered after s": connected})
                self.record(f"{count} flow calls, RTP gap", gaps(sent) | {"capture dropped": sent.dropped})
                for caller in callers:
                    caller.wait(hold + 60)
            finally:
                for caller in callers:
                    caller.stop()
            self.record(f"{count} flow calls, SIPp", {"failed": sum(caller.failed() for caller in callers)})
            until(lambda: daemon.sql("SELECT count(*) FROM calls")[0][0] == count, "every row", 120)
            until(lambda: daemon.sql("SELECT count(*) FROM artifacts")[0][0] == count, "every recording", 120)
            self.record(f"{count} flow calls, rows and recordings", {"stored": count})


# A line answers at most this many calls at once.
MAX_CALLS_PER_LINE = 500
# New calls a second on each line.
CALL_RATE = 100
SCENARIOS = pathlib.Path(__file__).resolve().parent / "sipp"


def daemon_calls(daemon, state):
    return sum(event.get("kind") == "call_state_changed" and event.get("state") == state
               for event in daemon.events.all())


class SippCaller:
    """A line of the daemon, registered with SIPp, which then calls it from the same address, the line's provider.

    The line registers first with the bench's own peer, which tells where the line listens; SIPp then takes the
    peer's port, answers the line's REGISTERs outside its calls and sends every call's sound straight back."""

    def __init__(self, directory, daemon, user, flow):
        directory.mkdir(exist_ok=True)
        self.dir = directory
        self.user = user
        with SipPeer("provider") as peer:
            line = Line(daemon, peer, user)
            line.expect_state("registered")
            self.address = peer.address
            self.line_at = peer.bindings[user].removeprefix("sip:").partition("@")[2].partition(";")[0]
        self.line_port = int(self.line_at.rpartition(":")[2])
        flow.arm(line)
        # SIPp's RTP echo also takes the port after the next.
        self.media_port = free_port(4)
        self.program = None

    def start(self, calls, hold):
        host, port = self.address
        self.program = Program(
            "sipp", self.line_at, "-sf", SCENARIOS / "flow_caller.xml", "-oocsf", SCENARIOS / "registrar.xml",
            "-aa", "-s", self.user, "-i", host, "-p", port, "-mi", host, "-mp", self.media_port, "-rtp_echo",
            "-m", calls, "-l", calls, "-r", CALL_RATE, "-d", int(hold * 1000), "-recv_timeout", 30_000,
            "-timeout", f"{int(hold + 60)}s", "-timeout_error", "-trace_err",
            "-trace_stat", "-fd", 1, "-nostdin", cwd=self.dir)

    def ended(self):
        return self.program.process.poll() is not None

    def wait(self, seconds):
        self.program.process.wait(seconds)

    def stop(self):
        if self.program:
            self.program.kill()

    def log(self):
        return "\n".join(self.program.log.all()[-20:])

    def failed(self):
        rows = [row.split(";") for row in next(self.dir.glob("*_.csv"), pathlib.Path("/dev/null")).read_text()
                .splitlines()]
        return int(rows[-1][rows[0].index("FailedCall(C)")]) if len(rows) > 1 else -1


@contextlib.contextmanager
def api_load(daemon, clients=4):
    """Clients that ask for the live calls and the history as fast as they are answered."""
    done = threading.Event()

    def ask():
        while not done.is_set():
            daemon.get("/calls/live")
            daemon.get("/calls")

    threads = [threading.Thread(target=ask) for _ in range(clients)]
    for thread in threads:
        thread.start()
    try:
        yield
    finally:
        done.set()
        for thread in threads:
            thread.join()


def seed_calls(daemon, count):
    account = str(uuid.uuid4())
    base = 4_000_000_000 * 10**6
    rows = [(str(uuid.uuid4()), account, "inbound", "bench", "2096-01-01T00:00:00Z", base + i * 10**6,
             "2096-01-01T00:00:00Z", base + i * 10**6 + 1, "missed", "missed") for i in range(count)]
    with contextlib.closing(sqlite3.connect(daemon.data_dir / "tarnvel.db", timeout=30)) as db, db:
        db.executemany("INSERT INTO calls (id, account_id, direction, party, ring_at, ring_at_us, end_at, end_at_us,"
                       " disposition, end_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


MEASUREMENTS = ["start", "idle", "calls", "delays", "history", "flows"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=0, help="a long call's length, for the delay after it")
    parser.add_argument("--flow-calls", type=int, default=200, help="how many flow calls at once")
    parser.add_argument("--json", type=pathlib.Path, help="also write the results here")
    parser.add_argument("--only", nargs="+", choices=MEASUREMENTS, default=MEASUREMENTS,
                        help="these measurements alone")
    parser.add_argument("--codecs", nargs="+", choices=["pcmu", "opus"], default=["pcmu", "opus"],
                        help="the codecs of the calls and delays")
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench: the packet capture needs root")
    print("load", os.getloadavg(), flush=True)
    with tempfile.TemporaryDirectory(prefix="bench-") as directory, Bench(pathlib.Path(directory),
                                                                        arguments.minutes) as bench:
        steps = {"start": bench.start_to_registered, "idle": bench.idle, "history": bench.history_pages,
                 "flows": lambda: bench.flow_calls(arguments.flow_calls)}
        for name in (name for name in MEASUREMENTS if name in arguments.only):
            if name in steps:
                steps[name]()
            else:
                for codec in arguments.codecs:
                    getattr(bench, name)(codec)
        results = bench.results
    print("load", os.getloadavg(), flush=True)
    if arguments.json:
        arguments.json.write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
