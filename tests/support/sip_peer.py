"""A SIP peer over UDP that does what the test tells it: a registrar, either end of a call, or a nuisance.

    call = peer.dial("alice").connected()      # whoever has registered here as alice
    call.media.press("1#")
    call.expect("BYE")

    call = peer.incoming()
    call.respond(180)
    call.answer({"Session-Expires": "90;refresher=uac"})

It answers what is repeated to it, but repeats nothing by itself.
"""

import threading

from .ports import free_port
from .sip_call import IncomingCall, OutgoingCall
from .sip_message import Message, address_of, new_token, parameter, status_line, uri_of
from .udp import UdpPort
from .waiting import PATIENCE, Inbox


class Transaction:
    """A request that the peer has sent. After a challenge, `request` is the one with credentials."""

    def __init__(self, request, destination):
        self.request = request
        self.destination = destination
        self.responses = Inbox()

    def response(self, status=None, timeout=PATIENCE):
        """The response with this status, or else the final one. Another final one fails at once."""
        found = self.responses.take(lambda response: response.status == status or response.status >= 200,
                                    f"a response to {self.request}", timeout)
        assert status in (None, found.status), f"got {found} in place of {status}"
        return found


class SipPeer:
    """`received` holds every message that came.

    `answers` maps a method to the status that it is given at once; take a method out to `respond` yourself, or never.
    Its "INVITE" is for those inside a call. A message for which `loses(message)` is true never arrives.
    A message is in `received` before anything that answers it is sent.
    """

    def __init__(self, user="peer", host="127.0.0.1"):
        """On another loopback address, such as 127.0.0.2, it is a stranger to a line whose provider is elsewhere."""
        self.user = user
        self.tag = new_token()
        self.port = free_port()
        self.address = (host, self.port)
        # What a phone that registers here is told to use. Nobody checks it.
        self.password = "secret"
        self.received = Inbox()
        self.answers = {"REFER": 202} | dict.fromkeys(
            ["REGISTER", "OPTIONS", "INVITE", "UPDATE", "CANCEL", "BYE", "INFO", "NOTIFY"], 200)
        self.loses = lambda message: False
        # The contact of each user who is registered here.
        self.bindings = {}
        self._provider = None
        self._calls = {}
        self._transactions = {}
        self._seen = {}
        self._replies = {}
        self._lock = threading.RLock()
        # While a message is handled: what goes out in answer to it.
        self._answers = None
        self._udp = UdpPort(self._receive, self.port, host)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self._udp.close()
        for call in self._calls.values():
            call.media.close()

    def uri(self, user=None):
        return f"sip:{user or self.user}@{self.address[0]}:{self.port}"

    def register(self, provider):
        """From now on it is one of the provider's phones, and answers its challenges."""
        self._provider = provider
        host, port = provider.address
        headers = {"To": f"<{provider.uri(self.user)}>", "Expires": 600}
        self.request("REGISTER", f"sip:{host}:{port}", headers).response(200)
        return self

    def dial(self, whom, headers=None, sdp=None, acknowledges=True, media=None):
        """Calls a URI, or a user who is registered here. `media` is an `RtpSession` of the test's own."""
        with self._lock:
            call = OutgoingCall(self, self.bindings.get(whom, whom), headers, sdp, media)
            call.acknowledges = acknowledges
            self._calls[call.call_id] = call
        return call

    def incoming(self, timeout=PATIENCE):
        """The next new call. Nothing has been said to it yet."""
        invite = self._take(lambda request: request.method == "INVITE" and not parameter(request["To"], "tag"),
                            "a call", timeout)
        call = self._calls[invite["Call-ID"]] = IncomingCall(self, invite)
        return call

    def expect(self, method, timeout=PATIENCE, call_id=None):
        """The oldest request with this method that was not expected before. Repeats do not count."""
        return self._take(lambda request: request.method == method and call_id in (None, request["Call-ID"]),
                          method, timeout)

    def send(self, message, address):
        """A `Message`, or any bytes."""
        with self._lock:
            if self._answers is None:
                self._udp.send(bytes(message), address)
            else:
                self._answers.append((bytes(message), address))

    def request(self, method, uri, headers=None, body=""):
        """Sends any request, to its first Route or else to its URI, and gives its `Transaction`."""
        request = self.new_request(method, uri, headers, body)
        return self.begin(request, address_of(uri_of(request["Route"] or f"<{uri}>")))

    def new_request(self, method, uri, headers=None, body=""):
        """The request that `request` would send."""
        return Message(f"{method} {uri} SIP/2.0", [], body).changed({
            "Via": self._new_via(),
            "Max-Forwards": 70,
            "From": f"<{(self._provider or self).uri(self.user)}>;tag={self.tag}",
            "To": f"<{uri}>",
            "Call-ID": new_token(),
            "CSeq": f"1 {method}",
            "Contact": f"<{self.uri()}>",
        } | (headers or {}))

    def begin(self, request, destination):
        transaction = self._transactions[request.branch, request.method] = Transaction(request, destination)
        self.send(request, destination)
        return transaction

    def respond(self, request, status, headers=None, body=""):
        usual = {name: request.all(name) for name in ("Via", "Record-Route", "From", "To", "Call-ID", "CSeq")}
        if status > 100 and not parameter(request["To"], "tag"):
            usual["To"] = f"{request['To']};tag={self.tag}"
        if request.method in ("INVITE", "UPDATE"):
            usual["Contact"] = f"<{self.uri()}>"
        response = Message(status_line(status), [], body).changed(usual | (headers or {}))
        self._reply(request, response, request.source)

    def repeat_on(self, response, transaction):
        """Sends the transaction's request again whenever the response is repeated."""
        self._replies[self._identity(response)] = transaction.request, transaction.destination

    def _new_via(self):
        return f"SIP/2.0/UDP {self.address[0]}:{self.port};branch=z9hG4bK{new_token()};rport"

    def _take(self, matches, what, timeout):
        return self.received.take(lambda message: not (message.status or message.is_repeat) and matches(message),
                                  what, timeout)

    @staticmethod
    def _identity(message):
        return message.branch, message.method, message.status

    def _reply(self, cause, reply, address):
        with self._lock:
            self._replies[self._identity(cause)] = reply, address
            self.send(reply, address)

    def _receive(self, datagram, source):
        if not datagram.strip():
            return
        message = Message.parse(datagram)
        message.source = source
        if self.loses(message):
            return
        # The daemon may act on an answer before this thread runs again, and the test may then look for the message.
        with self._lock:
            self._answers = answers = []
            try:
                identity = self._identity(message)
                message.is_repeat = self._seen.setdefault(identity, message) is not message
                if not message.is_repeat:
                    (self._on_response if message.status else self._on_request)(message)
                elif identity in self._replies:
                    self.send(*self._replies[identity])
            finally:
                self._answers = None
            self.received.put(message)
            for answer in answers:
                self._udp.send(*answer)

    def _on_response(self, response):
        if not (transaction := self._transactions.get((response.branch, response.method))):
            return
        request = transaction.request
        if response.method == "INVITE" and response.status >= 300:
            self._reply(response, request.sibling("ACK", response["To"]), transaction.destination)
        elif response.method == "INVITE" and response.status >= 200 and (call := self._calls.get(response["Call-ID"])):
            call.on_accepted(response)
        has_credentials = request["Authorization"] or request["Proxy-Authorization"]
        if response.status in (401, 407) and self._provider and not has_credentials:
            transaction.request = request.changed(
                {"Via": self._new_via(), "CSeq": f"{request.sequence + 1} {request.method}"}
                | request.credentials(response, self.user, self._provider.password))
            self._transactions[transaction.request.branch, request.method] = transaction
            self.send(transaction.request, transaction.destination)
        else:
            transaction.responses.put(response)

    def _on_request(self, request):
        call = self._calls.get(request["Call-ID"])
        status = self.answers.get(request.method)
        if call and request.method == "BYE":
            call.media.stop()
        if status is None or (request.method == "INVITE" and not parameter(request["To"], "tag")):
            return
        if status == 200 and request.method == "REGISTER":
            self._bind(request)
        elif status == 200 and request.method == "CANCEL":
            self._cancel(request)
        elif status == 200 and request.method in ("INVITE", "UPDATE") and call:
            call.accept_offer(request)
        else:
            self.respond(request, status)

    def _bind(self, register):
        user = uri_of(register["To"]).removeprefix("sip:").partition("@")[0]
        contact = uri_of(register["Contact"])
        expires = int(parameter(register["Contact"], "expires") or register["Expires"] or 3600)
        if expires:
            self.bindings[user] = contact
        else:
            self.bindings.pop(user, None)
        self.respond(register, 200, {"Contact": f"<{contact}>;expires={expires}" if expires else None})

    def _cancel(self, cancel):
        identity = cancel.branch, "INVITE", None
        invite = self._seen.get(identity)
        self.respond(cancel, 200 if invite else 481)
        last_reply, _ = self._replies.get(identity, (None, None))
        if invite and not (last_reply and last_reply.status >= 200):
            self.respond(invite, 487)
