"""Calls, with all that belongs to them, seeded into the daemon's database."""

import uuid
from datetime import datetime

from .tables import changes

LINE = str(uuid.uuid4())


def at(minute):
    return f"2099-03-01T10:{minute:02}:00Z"


def us(time):
    return int(datetime.fromisoformat(time).timestamp()) * 10**6


class History:
    """Seeds rows, and follows what the daemon announces about them."""

    def __init__(self, daemon):
        self.daemon = daemon
        self.recordings = daemon.data_dir / "recordings"
        self.recordings.mkdir(exist_ok=True)

    def insert(self, table, **row):
        self.daemon.sql(f"INSERT INTO {table} ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})", *row.values())

    def call(self, minute=1, owner=None, **columns):
        row = dict(id=str(uuid.uuid4()), account_id=LINE, direction="inbound", party="alice", ring_at=at(0),
                   ring_at_us=us(at(0)), end_at=at(minute), end_at_us=us(at(minute)), disposition="missed",
                   end_reason="missed", owner_account_id=owner) | columns
        self.insert("calls", **row)
        return row["id"]

    def recording(self, call, content=b"RIFF", name=None, **columns):
        file = self.recordings / f"{name or call}.wav"
        file.write_bytes(content)
        self.insert("artifacts", id=str(uuid.uuid4()), call_id=call, kind="recording", file_path=str(file),
                    media_type="audio/wav", size_bytes=len(content), created_at_us=0, created_at_rfc3339=at(2),
                    **columns)
        return file

    def stubborn_recording(self, call):
        """One whose file can be neither read nor removed, even by root."""
        file = self.recording(call)
        file.unlink()
        (file / "content").mkdir(parents=True)

    def line(self, call, ts_ms=0, text="hello", channel="remote"):
        self.insert("transcripts", call_id=call, channel=channel, ts_ms=ts_ms, end_ms=ts_ms + 1, text=text,
                    created_at_us=0)

    def event(self, minute, kind="dtmf_sent", **columns):
        self.insert("events", at_us=us(at(minute)), at_rfc3339=at(minute), kind=kind, summary="Pressed", **columns)

    def mixed_lot(self):
        """Three calls: with a stubborn recording, a lost one, and another owner's sound one, whose file it gives."""
        foreign = self.call(owner="someone")
        self.line(foreign)
        self.stubborn_recording(self.call())
        self.recording(self.call()).unlink()
        return self.recording(foreign)

    def changes(self):
        return changes(self.daemon, "calls", "recordings")
