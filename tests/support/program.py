"""A peer's process."""

import contextlib
import os
import signal
import subprocess

from .waiting import PATIENCE, Inbox


class Program:
    """Runs in a process group of its own, which ends with it."""

    def __init__(self, *arguments, env=None, cwd=None):
        # Debian keeps servers where only root's path looks.
        env = {**os.environ, "PATH": os.environ["PATH"] + ":/usr/sbin", **(env or {})}
        self.name = os.path.basename(arguments[0])
        self.process = subprocess.Popen([str(argument) for argument in arguments], env=env, cwd=cwd, process_group=0,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.log = Inbox.of_lines(self.process.stdout)

    def expect_log(self, text, timeout=PATIENCE):
        return self.log.take(lambda line: text in line, f"{self.name} to log {text!r}", timeout)

    def kill(self):
        """Ends it without a word to anybody. Its sockets are closed when this returns."""
        if self.process.returncode is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            self.log.wait_closed()
            # pytest shows this when the test has failed.
            print(*(f"{self.name}: {line}" for line in self.log.all()), sep="\n")
