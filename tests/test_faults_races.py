"""Everybody ends a call at once."""

import collections
import itertools
import os
import pathlib
import random
import re
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from support.flows import Flow, hangup, ring
from support.line import Line
from support.waiting import PATIENCE, until

CALLS_IN_A_ROUND = 200


def text_of(path):
    """Empty when it belongs to a thread that has just ended."""
    try:
        return path.read_text()
    except OSError:
        return ""


class Footprint:
    """What a process holds."""

    def __init__(self, process):
        self._folder = pathlib.Path(f"/proc/{process.pid}")

    def descriptors(self):
        return len(os.listdir(self._folder / "fd"))

    def _status(self, field):
        return int(re.search(rf"^{field}:\s+(\d+)", (self._folder / "status").read_text(), re.MULTILINE)[1])

    def threads(self):
        return self._status("Threads")

    def lasting_threads(self):
        """Without the blocking pool's, which end when they have been idle for a while."""
        return sum(text_of(name) not in ("", "tarnvel-block\n") for name in self._folder.glob("task/*/comm"))

    def megabytes(self):
        return self._status("RssAnon") / 1024


def race(chance, contenders):
    """Runs some of them side by side, each after a moment of its own, and gives their results."""
    def run(contender, delay):
        time.sleep(delay)
        return contender()

    chosen = chance.choices(contenders, k=chance.randint(2, 5))
    # From a dead heat to the time that the sound devices take to open.
    spread = chance.choice([0, 0.003, 0.03, 0.1])
    with ThreadPoolExecutor(len(chosen)) as pool:
        return list(pool.map(run, chosen, [chance.uniform(0, spread) for _ in chosen]))


def inbound_race(line, peer, chance):
    far = peer.dial("alice")
    call = line.incoming()
    first_try = threading.Lock()

    def caller_leaves():
        if first_try.acquire(blocking=False):
            far.cancel().response()
            if far.ok:
                far.hang_up()

    results = [call.act("answer")] if chance.random() < 0.25 else []
    results += race(chance, [*[lambda: call.act("answer")] * 3, lambda: call.act("reject"), lambda: call.act("hangup"),
                             *[caller_leaves] * 2])
    call.act("hangup")
    assert far.invite.response().status in (200, 486, 487)
    assert results.count((202, "answered")) + results.count((202, "rejected")) <= 1
    return call, far, far.ok


def outbound_race(line, peer, chance):
    call = line.dial(peer.uri())
    far = peer.incoming()
    far.respond(180)
    status, thinks = chance.choice([200, 200, 200, 486]), chance.uniform(0, 0.05)

    def callee_decides():
        # A hang-up that comes first cancels the call; one that comes later ends a call that was answered.
        time.sleep(thinks)
        if status != 200:
            far.respond(status)
            return
        far.accept_offer(far.invite)
        far.expect("ACK")
        if waits:
            is_active.wait(PATIENCE)
        time.sleep(talk)
        if leaves:
            far.hang_up()

    talk, leaves = chance.uniform(0, 0.1), chance.random() < 0.5
    waits, is_active = status == 200 and chance.random() < 0.4, threading.Event()
    with ThreadPoolExecutor() as pool:
        callee = pool.submit(callee_decides)
        if waits:
            call.active()
            is_active.set()
        race(chance, [lambda: call.act("hangup"), lambda: call.act("hold", held=True),
                      lambda: call.act("dtmf", digit="1"), lambda: call.act("transfer", to="100", mode="blind")])
        callee.result()
    call.act("hangup")
    return call, far, status == 200


def flow_race(line, peer, chance):
    far = peer.dial(line.user).connected()
    call = line.incoming().active()
    if chance.random() < 0.6:
        call.expect("call_handoff_ringing")
    results = race(chance, [*[lambda: call.act("answer")] * 3, lambda: call.act("reject"), lambda: call.act("hangup"),
                            far.hang_up])
    call.act("hangup")
    assert results.count((202, "answered")) <= 1
    return call, far, True


def test_raced_calls_end_once_and_leave_nothing_behind(idle_daemon, sound_card, peer):
    daemon = idle_daemon
    # The address sanitizer keeps freed memory for a while, and gives it back at moments of its own.
    steady = ":quarantine_size_mb=8:allocator_release_to_os_interval_ms=-1"
    daemon.env |= sound_card.env | {"ASAN_OPTIONS": daemon.env.get("ASAN_OPTIONS", "") + steady}
    line = Line(daemon.start(), peer)
    armed = Line(daemon, peer, "desk")
    Flow(owner=ring(no_answer="bye"), bye=hangup()).arm(armed)
    races = itertools.cycle([*[(inbound_race, line)] * 4, *[(outbound_race, line)] * 2, (flow_race, armed)])
    # The test gives each INVITE its one final answer, as if that had crossed the CANCEL.
    peer.answers["CANCEL"] = 202
    chance, footprint, reasons = random.Random(1), Footprint(daemon.process), collections.Counter()
    threads = footprint.lasting_threads()

    def run_round():
        for run_race, its_line in itertools.islice(races, CALLS_IN_A_ROUND):
            call, far, was_connected = run_race(its_line, peer, chance)
            reasons[call.ended()["end_reason"]] += 1
            if was_connected and not far.has_hung_up:
                far.expect("BYE")
            far.media.close()
        until(lambda: footprint.threads() <= threads, "the threads to end")

    # The first round also makes what is made at first use, and fills the allocator's pools.
    run_round()
    descriptors, megabytes = footprint.descriptors(), footprint.megabytes()
    run_round()
    assert footprint.descriptors() <= descriptors
    assert footprint.megabytes() < 1.25 * megabytes + 3

    assert reasons.keys() >= {"hangup_local", "hangup_remote", "rejected_local", "missed", "cancelled_local"}
    assert "failed" not in reasons
    ends = [event["id"] for event in daemon.events.all() if event.get("state") == "ended"]
    assert len(ends) == 2 * CALLS_IN_A_ROUND
    assert sorted(ends) == [call_id for call_id, in daemon.sql("SELECT id FROM calls ORDER BY id")]
    assert daemon.sql("SELECT count(*) FROM artifacts") == [(len(os.listdir(daemon.data_dir / "recordings")),)]
