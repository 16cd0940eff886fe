"""One call of the scripted peer, from either end."""

import itertools
import time

from .rtp import RtpSession
from .sip_message import new_token, parameter, status_line, uri_of
from .waiting import PATIENCE

SDP = {"Content-Type": "application/sdp"}


class Call:
    """A dialog (RFC 3261 section 12) and its `media`. Wherever `headers` are taken, they replace the usual ones."""

    def __init__(self, peer, call_id):
        self.peer = peer
        self.call_id = call_id
        self.media = RtpSession()
        # Whether a 200 to one of our INVITEs gets its ACK without the test's doing.
        self.acknowledges = True
        self.has_hung_up = False
        self._local = self._remote = self._target = None
        self._route = []
        self._sequence = itertools.count(1)

    @property
    def local_tag(self):
        return parameter(self._local, "tag")

    @property
    def remote_tag(self):
        return parameter(self._remote, "tag")

    def expect(self, method, timeout=PATIENCE):
        """The oldest request of this call with that method that was not expected before."""
        return self.peer.expect(method, timeout, self.call_id)

    def request(self, method, headers=None, body="", sequence=None):
        """Any request inside the dialog. Gives its `Transaction`."""
        dialog = {"From": self._local, "To": self._remote, "Call-ID": self.call_id, "Route": self._route,
                  "CSeq": f"{sequence or next(self._sequence)} {method}"}
        return self.peer.request(method, self._target, dialog | (headers or {}), body)

    def on_accepted(self, response):
        if response.body:
            self.media.take_sdp(response.body)
        if self.acknowledges:
            self.acknowledge(response)

    def acknowledge(self, response):
        self.peer.repeat_on(response, self.request("ACK", sequence=response.sequence))

    def reinvite(self, direction="sendrecv", headers=None):
        """Gives the final response. "sendonly" holds the call."""
        return self.request("INVITE", SDP | (headers or {}), self.media.sdp(direction)).response()

    def notify(self, status):
        """Tells the sender of a REFER how the call that it asked for is going."""
        state = "active;expires=60" if status < 200 else "terminated;reason=noresource"
        headers = {"Event": "refer", "Subscription-State": state, "Content-Type": "message/sipfrag;version=2.0"}
        return self.request("NOTIFY", headers, status_line(status) + "\r\n").response()

    def hang_up(self):
        """Gives the response to the BYE."""
        self.has_hung_up = True
        self.media.stop()
        return self.request("BYE").response()

    def accept_offer(self, request, headers=None, sdp=None):
        """Says 200 to an INVITE or UPDATE."""
        if sdp is None and request.body:
            sdp = self.media.answer(request.body)
        elif sdp is None and request.method == "INVITE":
            sdp = self.media.sdp()
        usual = {"To": self._local, **(SDP if sdp else {})}
        self.peer.respond(request, 200, usual | (headers or {}), sdp or "")


class OutgoingCall(Call):
    """`invite` is the INVITE's `Transaction`, and `ok` its 200 once that has come."""

    def __init__(self, peer, uri, headers, sdp, media=None):
        super().__init__(peer, new_token())
        if media:
            self.media.close()
            self.media = media
        self.ok = None
        self.invite = peer.request("INVITE", uri, {"Call-ID": self.call_id} | SDP | (headers or {}),
                                   self.media.sdp() if sdp is None else sdp)

    def on_accepted(self, response):
        if not self.ok:
            self.ok = response
            self._local, self._remote, self._target = response["From"], response["To"], uri_of(response["Contact"])
            self._route = response.record_route[::-1]
            self._sequence = itertools.count(response.sequence + 1)
        super().on_accepted(response)

    def connected(self, timeout=PATIENCE):
        """Waits for the 200 and starts the media."""
        self.invite.response(200, timeout)
        self.media.start()
        return self

    def cancel(self):
        """Gives the CANCEL's `Transaction`."""
        return self.peer.begin(self.invite.request.sibling("CANCEL"), self.invite.destination)


class IncomingCall(Call):
    """`invite` is the INVITE."""

    def __init__(self, peer, invite):
        super().__init__(peer, invite["Call-ID"])
        self.invite = invite
        self._local, self._remote = f"{invite['To']};tag={peer.tag}", invite["From"]
        self._target = uri_of(invite["Contact"])
        self._route = invite.record_route

    def respond(self, status, headers=None):
        """Rings or rejects."""
        self.peer.respond(self.invite, status, headers)

    def answer(self, headers=None, sdp=None):
        """Says 200, waits for the ACK and starts the media. `acknowledged_at` is when the ACK came, on the wall clock."""
        self.accept_offer(self.invite, headers, sdp)
        self.expect("ACK")
        self.acknowledged_at = time.time()
        if self.media.remote:
            self.media.start()
        return self
