"""Making sounds, and telling what a sound holds."""

import array
import cmath
import functools
import math
import operator
import wave
from dataclasses import dataclass

from .waiting import PATIENCE, until

RATE = 48_000
BLOCKS_PER_SECOND = 50
LONGEST_TEST = 180
# Root mean square, of 32767, below which a block counts as silent.
QUIET = 100


@dataclass(frozen=True)
class Sound:
    """Mono 16-bit samples. `a + b` is one after the other."""

    samples: array.array
    rate: int = RATE

    @classmethod
    def from_bytes(cls, data, rate):
        return cls(array.array("h", data[:len(data) // 2 * 2]), rate)

    @classmethod
    def read(cls, source, channel=0):
        """From a WAV file, given by its path or as an open file."""
        with wave.open(source if hasattr(source, "read") else str(source)) as wav:
            samples = array.array("h", wav.readframes(wav.getnframes()))
            return cls(samples[channel::wav.getnchannels()], wav.getframerate())

    def write(self, target):
        """As a WAV file, to a path or an open file, which it gives back."""
        with wave.open(target if hasattr(target, "write") else str(target), "wb") as wav:
            wav.setparams((1, 2, self.rate, 0, "NONE", ""))
            wav.writeframes(self.samples)
        return target

    @property
    def seconds(self):
        return len(self.samples) / self.rate

    def __add__(self, other):
        assert self.rate == other.rate
        return Sound(self.samples + other.samples, self.rate)

    def endless(self):
        """Repeated for longer than any test lasts."""
        return Sound(self.samples * math.ceil(LONGEST_TEST / self.seconds), self.rate)

    def at_rate(self, rate):
        """By dropping samples, which does no harm to tones below half the new rate."""
        assert self.rate % rate == 0
        return Sound(self.samples[::self.rate // rate], rate)

    def after(self, seconds):
        return Sound(self.samples[round(seconds * self.rate):], self.rate)

    def blocks(self):
        size = self.rate // BLOCKS_PER_SECOND
        return [Sound(self.samples[at:at + size], self.rate) for at in range(0, len(self.samples) - size + 1, size)]

    @property
    def level(self):
        return math.sqrt(sum(sample * sample for sample in self.samples) / (len(self.samples) or 1))

    def is_silent(self):
        return self.level < QUIET

    def is_tone(self, *hz):
        """Whether nearly all of the energy is at these frequencies. For one block: a longer sound drifts in phase."""
        amplitudes = (abs(sum(map(operator.mul, self.samples, _phases(one, self.rate)))) / len(self.samples)
                      for one in hz)
        return not self.is_silent() and sum(2 * amplitude ** 2 for amplitude in amplitudes) > 0.8 * self.level ** 2

    def seconds_of(self, hz):
        """For how long, in all, this tone is heard."""
        return sum(block.is_tone(hz) for block in self.blocks()) / BLOCKS_PER_SECOND


@functools.cache
def _phases(hz, rate):
    return [cmath.exp(2j * math.pi * hz * i / rate) for i in range(rate // BLOCKS_PER_SECOND)]


def tone(hz, seconds=1, rate=RATE):
    """A whole second of it repeats without a click."""
    step = 2 * math.pi * hz / rate
    return Sound(array.array("h", (round(10_000 * math.sin(step * i)) for i in range(round(seconds * rate)))), rate)


def silence(seconds=1):
    return tone(0, seconds)


class Listener:
    """Whatever hears a live sound. An expectation is met only by what is heard after it is stated."""

    def heard(self):
        """Everything so far."""
        raise NotImplementedError

    def expect_tone(self, hz, seconds=0.2, timeout=PATIENCE):
        self._expect(lambda block: block.is_tone(hz), seconds, f"{seconds} s of {hz} Hz", timeout)

    def expect_silence(self, seconds=0.5, timeout=PATIENCE):
        """Silent samples, which is not the same as none."""
        self._expect(Sound.is_silent, seconds, f"{seconds} s of silence", timeout)

    def _expect(self, matches, seconds, what, timeout):
        position = self.heard().seconds
        in_a_row = 0

        def lasted():
            nonlocal position, in_a_row
            for block in self.heard().after(position).blocks():
                position += block.seconds
                in_a_row = in_a_row + 1 if matches(block) else 0
                if in_a_row >= seconds * BLOCKS_PER_SECOND:
                    return True
            return False

        until(lasted, what, timeout)
