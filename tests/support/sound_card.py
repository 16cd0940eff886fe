"""A private, real-time sound card. The test speaks into its microphone and listens to its speaker."""

import contextlib
import os
import pathlib
import signal
import subprocess
import tempfile

from .audio import RATE, Listener, Sound, silence
from .program import Program
from .waiting import until

SCRIPT = pathlib.Path(__file__).with_name("sound_card.sh")
WAV_HEADER_SIZE = 44


class SoundCard(Listener):
    """A program finds it through `env`, as the devices "default", "test_mic" and "test_speaker"."""

    def __init__(self):
        # Not below the test's own folder, whose path can be too long for a socket.
        self._temporary = tempfile.TemporaryDirectory(prefix="card-", ignore_cleanup_errors=True)
        self._directory = pathlib.Path(self._temporary.name)
        self._speaker = self._directory / "speaker.wav"
        self._voice = None
        self._recorder = None
        self.env = {"ALSA_CONFIG_PATH": str(self._directory / "asound.conf")}
        # Where a sound server's own clients find it.
        self.server = f"unix:{self._directory}/native"

    def plug_in(self):
        subprocess.run([SCRIPT, "start", self._directory], check=True)
        self._speaker.unlink(missing_ok=True)
        self._recorder = Program(SCRIPT, "listen", self._directory, self._speaker)
        until(lambda: self.heard().seconds, "the speaker to be recorded")
        return self

    def unplug(self):
        """Whoever has a device open gets an I/O error."""
        self.fall_silent()
        if recorder := self._recorder:
            self._recorder = None
            recorder.kill()
            subprocess.run([SCRIPT, "stop", self._directory], check=True)

    @contextlib.contextmanager
    def frozen(self):
        """Whoever opens a device meanwhile waits for it."""
        server = int((self._directory / "pulse.pid").read_text())
        os.kill(server, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(server, signal.SIGCONT)

    def close(self):
        self.unplug()
        self._temporary.cleanup()

    def say(self, sound):
        """Starts playing into the microphone, in place of whatever was being said."""
        self.fall_silent()
        self._voice = Program(SCRIPT, "say", self._directory, sound.write(self._directory / "voice.wav"))

    def keep_saying(self, sound):
        self.say(sound.endless())

    def fall_silent(self):
        if self._voice:
            self._voice.kill()

    def heard(self):
        """What the speaker has played since the card was plugged in."""
        if not self._speaker.exists():
            return silence(0)
        return Sound.from_bytes(self._speaker.read_bytes()[WAV_HEADER_SIZE:], RATE)
