"""Waiting for what happens on other threads and in other processes."""

import threading
import time

# Long enough for a sanitizer build on a busy machine; only a failing test waits it out.
PATIENCE = 30


def until(probe, what, timeout=PATIENCE):
    """The probe's first true result. For a state that announces no change."""
    deadline = time.monotonic() + timeout
    while not (result := probe()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited in vain for {what}")
        time.sleep(0.01)
    return result


class Inbox:
    """What one thread has received so far, for another to wait on."""

    def __init__(self):
        self._items = []
        self._taken = set()
        self._closed = False
        self._changed = threading.Condition()

    @classmethod
    def of_lines(cls, stream, reading=None):
        """Fills with the lines of a binary stream, and closes at its end. While the `reading` event is clear, no
        more is read."""
        inbox = cls()

        def read():
            with stream:
                for line in stream:
                    if reading:
                        reading.wait()
                    inbox.put(line.decode(errors="replace").rstrip("\n"))
            inbox.close()

        threading.Thread(target=read, daemon=True).start()
        return inbox

    def put(self, item):
        with self._changed:
            self._items.append(item)
            self._changed.notify_all()

    def close(self):
        with self._changed:
            self._closed = True
            self._changed.notify_all()

    def all(self):
        with self._changed:
            return list(self._items)

    def take(self, matches, what, timeout=PATIENCE):
        """The oldest matching item that was not taken before."""

        def find():
            return next((i for i, item in enumerate(self._items) if i not in self._taken and matches(item)), None)

        with self._changed:
            self._changed.wait_for(lambda: find() is not None or self._closed, timeout)
            if (index := find()) is None:
                recent = "\n".join(map(str, self._items[-15:]))
                raise TimeoutError(f"waited in vain for {what}; the last to arrive were:\n{recent}")
            self._taken.add(index)
            return self._items[index]

    def wait_closed(self, timeout=PATIENCE):
        with self._changed:
            assert self._changed.wait_for(lambda: self._closed, timeout), "the sender never finished"
