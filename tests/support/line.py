"""A SIP account of the daemon under test, and the calls on it, as a client of the API sees them."""

import io

from .audio import Sound
from .waiting import until


class Line:
    """An account at a provider, which is a `Kamailio` or a `SipPeer`. `settings` go into its record."""

    def __init__(self, daemon, provider, user="alice", **settings):
        host, port = provider.address
        self.daemon = daemon
        self.user = user
        self.uri = provider.uri(user)
        self.settings = {"display_name": user, "username": user, "domain": host, "port": port,
                         "password": provider.password, "disclosure_enabled": False} | settings
        self.created = daemon.post("/settings/accounts", self.settings).json
        self.id = self.created["id"]
        self.path = f"/settings/accounts/{self.id}"

    def expect_state(self, state, **how):
        return self.daemon.events.expect("account_state_changed", account_id=self.id, state=state, **how)

    def update(self, **settings):
        self.settings |= settings
        return self.daemon.put(self.path, self.settings).json

    def dial(self, to):
        return Call(self.daemon, self.daemon.post("/calls/dial", {"to": to, "account_id": self.id}).json["id"])

    def incoming(self):
        """The next call that comes in."""
        return Call(self.daemon, self.daemon.events.expect("incoming_call", account_id=self.id)["id"])


def connect(line, peer):
    """An active call, as the daemon and as the far end see it."""
    call = line.dial(peer.uri())
    far = peer.incoming().answer()
    return call.active(), far


class Call:
    def __init__(self, daemon, call_id):
        self.daemon = daemon
        self.id = call_id

    def act(self, action, **body):
        """`call.act("mute", muted=True)` gives the status and the text of the answer."""
        return self.daemon.post(f"/calls/{self.id}/{action}", body or None).said

    def expect(self, kind, **fields):
        return self.daemon.events.expect(kind, id=self.id, **fields)

    def active(self):
        self.expect("call_state_changed", state="active")
        return self

    def answer(self):
        assert self.act("answer") == (202, "answered")
        return self.active()

    def hang_up(self):
        assert self.act("hangup") == (202, "hung up")

    def ended(self, reason=None):
        """Waits for the end, checks that the call has one life and one row, and gives that row."""
        end = self.expect("call_state_changed", state="ended")
        assert reason in (None, end["reason"]), end
        states = [event["state"] for event in self.events if event["kind"] == "call_state_changed"]
        assert states in (["ringing", "ended"], ["ringing", "active", "ended"])
        row = self.daemon.get(f"/calls/{self.id}").json
        assert (row["end_reason"], row.get("error")) == (end["reason"], end.get("error"))
        assert self.id not in self.daemon.get("/calls/live").text
        return row

    @property
    def events(self):
        return [event for event in self.daemon.events.all() if self.id in (event.get("id"), event.get("call_id"))]

    def recording(self):
        """Its local and its remote side, once it is stored."""
        def stored():
            answer = self.daemon.get(f"/calls/{self.id}/recording")
            return answer.body if answer.status == 200 else None

        wav = until(stored, "the recording")
        return [Sound.read(io.BytesIO(wav), channel) for channel in (0, 1)]
