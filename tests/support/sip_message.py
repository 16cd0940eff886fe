"""SIP messages for the scripted peer, written without the daemon's help so that they can find its faults."""

import hashlib
import http
import re
import secrets

_SIP_REASONS = {100: "Trying", 180: "Ringing", 183: "Session Progress", 422: "Session Interval Too Small",
                480: "Temporarily Unavailable", 481: "Call/Transaction Does Not Exist", 486: "Busy Here",
                487: "Request Terminated", 488: "Not Acceptable Here", 491: "Request Pending", 603: "Decline"}
_REASONS = {status.value: status.phrase for status in http.HTTPStatus} | _SIP_REASONS


def new_token():
    return secrets.token_hex(8)


def status_line(status):
    return f"SIP/2.0 {status} {_REASONS.get(status, 'Other')}"


def uri_of(value):
    """The URI of a From, To, Contact or Route value."""
    return match[1] if (match := re.search(r"<(.*?)>", value)) else value.split(";")[0]


def parameter(value, name):
    return match[1] if (match := re.search(rf";\s*{name}=([^;,>\s]+)", value or "")) else None


def address_of(uri):
    host, port = re.match(r"sip:(?:[^@]*@)?([^:;?]+)(?::(\d+))?", uri).groups()
    return host, int(port or 5060)


class Message:
    """`message["Call-ID"]` is the first value of a header, or None."""

    def __init__(self, first_line, fields, body=""):
        self.first_line = first_line
        self.fields = list(fields)
        self.body = body
        # Of a received message: who sent it, and whether it had come before.
        self.source = None
        self.is_repeat = False
        # What its Content-Length says, when that is not the length of its body.
        self.claimed_length = None

    @classmethod
    def parse(cls, datagram):
        head, _, body = datagram.decode(errors="replace").partition("\r\n\r\n")
        first_line, *lines = head.split("\r\n")
        fields = (line.split(":", 1) for line in lines)
        return cls(first_line, ((name.strip(), value.strip()) for name, value in fields), body)

    def changed(self, headers):
        """With these headers in place of those of the same names. A list repeats one, and None removes it."""
        names = {name.lower() for name in headers}
        kept = [field for field in self.fields if field[0].lower() not in names]
        added = [(name, str(one)) for name, value in headers.items() if value is not None
                 for one in (value if isinstance(value, list) else [value])]
        return Message(self.first_line, kept + added, self.body)

    def __bytes__(self):
        length = len(self.body.encode()) if self.claimed_length is None else self.claimed_length
        fields = self.changed({"Content-Length": length}).fields
        return "\r\n".join([self.first_line, *(f"{name}: {value}" for name, value in fields), "", self.body]).encode()

    def __repr__(self):
        return f"{self.first_line} ({self['CSeq']})"

    def all(self, name):
        return [value for key, value in self.fields if key.lower() == name.lower()]

    def __getitem__(self, name):
        return next(iter(self.all(name)), None)

    @property
    def status(self):
        """None for a request."""
        return int(self.first_line.split()[1]) if self.first_line.startswith("SIP/") else None

    @property
    def uri(self):
        return self.first_line.split()[1]

    @property
    def method(self):
        """Of a response, that of its request."""
        return self["CSeq"].split()[1]

    @property
    def sequence(self):
        return int(self["CSeq"].split()[0])

    @property
    def branch(self):
        return parameter(self["Via"], "branch")

    @property
    def record_route(self):
        return [route for value in self.all("Record-Route") for route in re.findall(r"<.*?>", value)]

    def sibling(self, method, to=None):
        """The CANCEL of this INVITE, or the ACK of its failure (RFC 3261 sections 9.1 and 17.1.1.3)."""
        fields = [field for field in self.fields if field[0] in ("Via", "From", "Call-ID", "Route", "Max-Forwards")]
        return Message(f"{method} {self.uri} SIP/2.0", fields).changed(
            {"To": to or self["To"], "CSeq": f"{self.sequence} {method}"})

    def credentials(self, challenge, user, password):
        """The header that answers a 401 or 407 to this request (RFC 2617)."""
        def md5(*parts):
            return hashlib.md5(":".join(parts).encode()).hexdigest()

        prefix, asked = ("Proxy-", "Proxy-Authenticate") if challenge.status == 407 else ("", "WWW-Authenticate")
        offer = dict(re.findall(r'(\w+)="(.*?)"', challenge[asked]))
        qop = {"nc": "00000001", "cnonce": new_token(), "qop": "auth"} if "qop" in offer else {}
        response = md5(md5(user, offer["realm"], password), offer["nonce"], *qop.values(), md5(self.method, self.uri))
        answer = {"username": user, "realm": offer["realm"], "nonce": offer["nonce"], "uri": self.uri,
                  "response": response, **qop}
        return {f"{prefix}Authorization": "Digest " + ", ".join(
            f"{name}={value}" if name in ("nc", "qop") else f'{name}="{value}"' for name, value in answer.items())}
