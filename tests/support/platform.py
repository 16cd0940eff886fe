"""A stand-in for the cloud platform: a real HTTP server on loopback that keeps state and checks what it is sent.

    user = platform.sign_in(daemon)                      # "ada"; her data is in user.calls, user.audio, ...
    platform.wait_until(lambda: call_id in user.audio_by_call)
    platform.answer_with("POST /api/voice/calls/sync", 500)
    platform.refused.add(source_id)                      # a batch that holds it is answered 422
    platform.drop("PUT */bytes", at="body")
    stall = platform.stall("GET /api/me"); ...; stall.wait_reached(); ...; stall.release()
    platform.trickle("GET /api/me")                      # its answer goes out a byte a second
    platform.trickle("GET /api/me", lasting=35)          # ... spread over 35 s
    platform.trickle("GET */bytes", lasting=40, piece=4096)  # ... 4 KiB at a time
    platform.answer_with(FLOWS, 200, page, delay=25)     # given after 25 s
    platform.answer_with("PUT */bytes", 413, at="head")  # given before the body is read, which is then drained
    platform.silence("POST */sync", 40)                  # served, and answered only 40 s later
    platform.plan_limit = True                           # a batch that holds an item it lacks is answered 403
    platform.refuses_again = True                        # a batch that holds an item it has is answered 422

A request that breaks the protocol is answered 400 and noted in `violations`, which fails the test at its end.
"""

import contextlib
import hashlib
import json
import math
import re
import secrets
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
from dataclasses import dataclass, field
from fnmatch import fnmatchcase
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from .waiting import PATIENCE, until

USER_AGENT = "tarnvel-platform-client/0.0.22"
SEEN_AT = "2025-03-01T12:00:00Z"

# The keys of each body in their order, with their types; "?" marks one that may be left out. None may be null.
SHAPES = {
    "calls": """sourceId:str accountId:str direction:str party:str ringAt:str answerAt:str? endAt:str durationMs:int?
        disposition:str endReason:str error:str? transferTarget:str? codec:str? flowId:str? flowName:str?
        flowOutcome:str? flowSteps:list? schemaVersion:int""",
    "flow step": "atMs:int kind:str node:str? digit:str? secs:int? target:str? open:bool? answered:bool?",
    "transcripts": "sourceId:str callSourceId:str channel:str tsMs:int endMs:int text:str schemaVersion:int",
    "accounts": """sourceId:str enabled:bool displayName:str username:str domain:str authUsername:str? server:str?
        port:int? transport:str registerExpires:int keepaliveSecs:int? disclosureEnabled:bool updatedAt:str
        deletedAt:str? schemaVersion:int""",
    "recordings": """sourceId:str callSourceId:str sizeBytes:int durationMs:int sampleRate:int channels:int
        createdAt:str schemaVersion:int""",
    "batch": "items:list",
    "share": """recordingSourceId:str visibility:str invitedEmails:list? partyMasking:str? showTranscript:bool?
        showAudio:bool? allowDownload:bool? defaultMuteLocal:bool? defaultMuteRemote:bool? expiresAt:str?""",
    "client heartbeat": "installId:str hostname:str? osPlatform:str clientVersion:str",
    "install heartbeat": "installId:str appVersion:str os:str osVersion:str? arch:str? locale:str?",
}


class Refusal(Exception):
    """An error status that a correct client may meet."""


def require(condition, what):
    if not condition:
        raise ValueError(what)


def checked(shape, body):
    fields = dict(entry.split(":") for entry in SHAPES[shape].split())
    expected = [key for key, kind in fields.items() if key in body or not kind.endswith("?")]
    require(list(body) == expected, f"{shape} has the keys {list(body)}, not {expected}")
    for key, value in body.items():
        require(type(value).__name__ == fields[key].rstrip("?"), f"{shape} has {key}={value!r}")
    return body


def is_signed_by(public_key, signature, message):
    ed25519_key_prefix = bytes.fromhex("302a300506032b6570032100")  # RFC 8410 section 4
    with tempfile.TemporaryDirectory() as folder:
        for name, content in {"key": ed25519_key_prefix + public_key, "sig": signature, "text": message}.items():
            Path(folder, name).write_bytes(content)
        command = "openssl pkeyutl -verify -pubin -keyform DER -inkey key -rawin -in text -sigfile sig"
        return subprocess.run(command.split(), cwd=folder, capture_output=True).returncode == 0


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1, as (certificate, key) paths."""
    folder.mkdir()
    command = """openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=platform
        -addext subjectAltName=IP:127.0.0.1 -out certificate.pem -keyout key.pem"""
    subprocess.run(command.split(), cwd=folder, capture_output=True, check=True)
    return folder / "certificate.pem", folder / "key.pem"


@dataclass
class User:
    """One platform account. The uploads are kept by their `sourceId`, as they were sent; a test may edit all of it."""

    profile: dict
    calls: dict = field(default_factory=dict)
    transcripts: dict = field(default_factory=dict)
    accounts: dict = field(default_factory=dict)
    recordings: dict = field(default_factory=dict)
    audio: dict = field(default_factory=dict)
    shares: dict = field(default_factory=dict)
    flows: dict = field(default_factory=dict)
    # (flow id, version) -> the manifest's entries, and (flow id, version, ref) -> the bytes.
    manifests: dict = field(default_factory=dict)
    assets: dict = field(default_factory=dict)
    heartbeats: list = field(default_factory=list)

    @property
    def id(self):
        return self.profile["id"]

    @property
    def audio_by_call(self):
        return {self.recordings[source]["callSourceId"]: wav for source, wav in list(self.audio.items())}

    def publish_flow(self, flow_id, yaml, *, version=1, name=None, assets=None, published_at=SEEN_AT):
        """`assets` maps each reference to its bytes."""
        manifest = []
        for ref, content in (assets or {}).items():
            self.assets[flow_id, version, ref] = content
            digest = hashlib.sha256(content).hexdigest()
            manifest.append({"ref": ref, "format": "wav", "byteSize": len(content), "contentHash": digest})
        self.manifests[flow_id, version] = manifest
        self.flows[flow_id] = dict(
            id=flow_id, name=name or flow_id, version=version, yaml=yaml, publishedAt=published_at)


@dataclass
class Request:
    method: str
    path: str
    query: str
    headers: object
    body: bytes = b""
    # Nothing until the platform has decided on its answer.
    status: int | None = None
    # The bytes of the answer's body that have gone out.
    sent: int = 0

    @property
    def token(self):
        return self.headers.get("Authorization", "").removeprefix("Bearer ") or None

    @property
    def params(self):
        return dict(urllib.parse.parse_qsl(self.query, keep_blank_values=True))

    def json(self):
        require(self.headers["Content-Type"] == "application/json", "the body is not declared as JSON")
        return json.loads(self.body)

    def matches(self, pattern):
        return fnmatchcase(f"{self.method} {self.path}", pattern)


class Fault:
    """What goes wrong with the next `times` requests that match, after `skip` of them have been served."""

    def __init__(self, pattern, kind, *, at="request", times=1, skip=0, answer=None, pace=None, lasting=None,
                 piece=1, delay=0):
        assert at in ("head", "body", "request", "answer") and (at != "head" or kind == "answer")
        self.pattern, self.kind, self.at, self.times, self.skip, self.answer = pattern, kind, at, times, skip, answer
        # Seconds between two pieces of the answer, or that its body takes in all; and before its head.
        self.pace, self.lasting, self.piece, self.delay = pace, lasting, piece, delay
        self._reached = threading.Event()
        self._released = threading.Event()

    def wait_reached(self):
        assert self._reached.wait(PATIENCE), f"no request came for {self.pattern}"

    def release(self):
        """Ends the fault. The requests it holds go on."""
        self.times = 0
        self._released.set()

    def claims(self, request):
        if self.times <= 0 or not request.matches(self.pattern):
            return False
        if self.skip > 0:
            self.skip -= 1
            return False
        self.times -= 1
        return True

    def pace_for(self, length):
        """The last piece goes out `lasting` seconds after the first."""
        return self.lasting / max(math.ceil(length / self.piece) - 1, 1) if self.lasting else self.pace

    def strike(self, moment):
        if moment == "answer":
            self._released.wait(self.delay)
        if moment == self.at:
            self._reached.set()
            if self.kind == "drop":
                raise ConnectionAbortedError
            if self.kind == "stall":
                self._released.wait()


class Platform:
    ALWAYS = math.inf

    def __init__(self, certificate=None):
        """With a result of `make_certificate` it speaks HTTPS."""
        self.users = {}
        self.tokens = {}
        self.requests = []
        self.installs = []
        self.violations = []
        self.flows_per_page = 2
        # The sourceIds of items that the platform finds invalid.
        self.refused = set()
        self.plan_limit = False
        self.refuses_again = False
        self._faults = []
        self._nonces = set()
        self._changed = threading.Condition()
        self._server = Server(self, certificate)
        self.url = f"{'https' if certificate else 'http'}://127.0.0.1:{self._server.server_port}"
        threading.Thread(target=self._server.serve_forever, args=(0.02,), daemon=True).start()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        for fault in self._faults:
            fault.release()
        self._server.shutdown()
        self._server.server_close()
        assert self.violations == []

    def user(self, login="ada"):
        profile = dict(id=f"user-{login}", login=login, name=login.title(), email=None, role="member", tier="free")
        return self.users.setdefault(login, User(profile))

    def issue_token(self, login="ada"):
        token = f"tv_{secrets.token_hex(16)}"
        self.tokens[token] = self.user(login)
        return token

    def credential(self, token):
        """What the daemon keeps under "platform-token"."""
        return json.dumps({"base_url": self.url, "token": token})

    def sign_in(self, daemon, login="ada", timeout=PATIENCE):
        """Signs the daemon in with a new token, as a browser would, and gives the user."""
        start = daemon.post("/platform/sign-in/start", {"base_url": self.url}).json
        assert visit(start["url"] + f"&login={login}")[0] == 200
        outcome = sign_in_outcome(daemon, start["state"], timeout)
        assert outcome["status"] == "completed", outcome
        return self.user(login)

    def received(self, pattern):
        """The requests so far that match a pattern such as "POST /api/voice/*/sync"."""
        with self._changed:
            return [request for request in self.requests if request.matches(pattern)]

    def wait_until(self, condition, timeout=PATIENCE):
        """Asks again after each request, and gives the first true value."""
        with self._changed:
            value = self._changed.wait_for(condition, timeout)
            assert value, f"the platform waited in vain; it saw {[(r.method, r.path, r.status) for r in self.requests]}"
            return value

    def answer_with(self, pattern, status, body="injected", **when):
        """Answers this in place of serving the request, `delay` seconds late if given. The body is bytes, text, a
        value to be sent as JSON, or a function of the request that gives one. A 3xx body is also the `Location`."""
        return self._add(Fault(pattern, "answer", answer=(status, body), **when))

    def drop(self, pattern, **when):
        """Cuts the connection `at` the middle of the "body", after the whole "request", or when the request has
        taken effect and its "answer" is due."""
        return self._add(Fault(pattern, "drop", **when))

    def stall(self, pattern, **when):
        """Holds the request at one of the same three moments, until the fault is released."""
        return self._add(Fault(pattern, "stall", **when))

    def trickle(self, pattern, pace=1.0, **when):
        """Serves the request, and sends its answer's body a byte (or a `piece`) every `pace` seconds, or spread over
        `lasting`."""
        return self._add(Fault(pattern, "trickle", pace=pace, **when))

    def silence(self, pattern, seconds, **when):
        """Serves the request, as a busy platform would, and sends nothing of its answer for `seconds`."""
        return self._add(Fault(pattern, "silence", delay=seconds, **when))

    def _add(self, fault):
        with self._changed:
            self._faults.append(fault)
        return fault

    def exchange(self, request, read):
        with self._changed:
            self.requests.append(request)
            fault = next((fault for fault in self._faults if fault.claims(request)), Fault("", "none"))
            self._changed.notify_all()

        length = int(request.headers.get("Content-Length", 0))
        if fault.at == "head":
            fault.strike("head")
            request.status, body = fault.answer
            return request.status, body, fault
        request.body = read(length // 2)
        fault.strike("body")
        request.body += read(length - length // 2)
        if len(request.body) < length:
            raise ConnectionAbortedError
        fault.strike("request")
        with self._changed:
            request.status, body = fault.answer or self._serve(request)
            if callable(body):
                body = body(request)
            self._changed.notify_all()
        fault.strike("answer")
        return request.status, body, fault

    def _serve(self, request):
        try:
            if request.matches("GET /cli-login"):
                return self._login_page(request)
            # What is asked on a local client's behalf goes out with no header that names the client.
            user_agent = None if request.matches("GET */sip-providers") else USER_AGENT
            require(request.headers["User-Agent"] == user_agent, "wrong User-Agent")
            for route, (needs_user, serve) in ROUTES.items():
                if match := re.fullmatch(route, f"{request.method} {request.path}"):
                    arguments = [urllib.parse.unquote(group) for group in match.groups()]
                    if not needs_user:
                        require(request.token is None, "a token was sent needlessly")
                        return 200, serve(self, request, *arguments)
                    if request.token not in self.tokens:
                        # Echoed, as a careless server might: the daemon must not pass it on.
                        raise Refusal(401, f"unknown token {request.token}")
                    return 200, serve(self, request, self.tokens[request.token], *arguments)
            raise ValueError("no such route")
        except Refusal as refusal:
            return refusal.args
        except (ValueError, KeyError, TypeError) as violation:
            self.violations.append(f"{request.method} {request.path}: {violation!r}")
            return 400, str(violation)

    def _login_page(self, request):
        params = request.params
        require(re.fullmatch(r"http://127\.0\.0\.1:\d+/callback", params["callback"]), "the callback is not loopback")
        require(params["client"] == "tarnvel-voice" and params["source"], "the client is not named")
        login = params.get("login", "ada")
        query = urllib.parse.urlencode({"token": self.issue_token(login), "state": params["state"], "login": login})
        return 302, f"{params['callback']}?{query}"

    def _me(self, request, user):
        return dict(user.profile)

    def _revoke(self, request, user):
        del self.tokens[request.token]
        return {}

    def _client_heartbeat(self, request, user):
        heartbeat = checked("client heartbeat", request.json())
        user.heartbeats.append(heartbeat)
        return {"id": "client-1", **heartbeat, "firstSeenAt": SEEN_AT, "lastSeenAt": SEEN_AT}

    def _install_heartbeat(self, request):
        version, timestamp, nonce = (request.headers[f"X-TV-Sig-{name}"] for name in ("Ver", "Ts", "Nonce"))
        require(version == "2", "wrong signature version")
        require(abs(int(timestamp) - time.time()) < 300, "stale timestamp")
        require(re.fullmatch("[0-9a-f]{32}", nonce) and nonce not in self._nonces, "bad nonce")
        self._nonces.add(nonce)
        lines = [version, timestamp, nonce, request.method, request.path, hashlib.sha256(request.body).hexdigest()]
        key, signature, certificate = (bytes.fromhex(request.headers[f"X-TV-{n}"]) for n in ("Pub", "Sig", "Cert"))
        require(is_signed_by(key, signature, "\n".join(lines).encode()), "bad signature")
        require(len(certificate) == 64, "bad certificate")
        heartbeat = checked("install heartbeat", request.json())
        require(request.headers["X-TV-Build-Version"] == heartbeat["appVersion"], "the versions differ")
        self.installs.append(heartbeat)
        return {"id": "install-1", **heartbeat, "firstSeenAt": SEEN_AT, "lastSeenAt": SEEN_AT}

    def _sip_providers(self, request):
        return {"providers": [{"name": "Example Telecom", "country": request.params.get("country")}]}

    def _sync(self, request, user, resource):
        items = [checked(resource, item) for item in checked("batch", request.json())["items"]]
        require(0 < len(items) <= (10 if resource == "recordings" else 50), f"a batch of {len(items)}")
        if invalid := [item["sourceId"] for item in items if item["sourceId"] in self.refused]:
            raise Refusal(422, f"invalid item {invalid[0]}")
        store = getattr(user, resource)
        held = [item["sourceId"] for item in items if item["sourceId"] in store]
        if self.plan_limit and len(held) < len(items):
            raise Refusal(403, "plan limit reached")
        if self.refuses_again and held:
            raise Refusal(422, f"invalid item {held[0]}")
        for item in items:
            require(item["schemaVersion"] == 1, "wrong schema version")
            for step in item.get("flowSteps", []):
                checked("flow step", step)
        skipped = sum(store.get(item["sourceId"]) == item for item in items)
        store.update({item["sourceId"]: item for item in items})
        answer = {"accepted": len(items) - skipped, "skipped": skipped}
        if resource == "recordings":
            sources = [item["sourceId"] for item in items]
            answer["items"] = [{"sourceId": s, "r2Key": f"{s}.wav", "bytesUploaded": s in user.audio} for s in sources]
        return answer

    def _recording_bytes(self, request, user, source):
        require(request.headers["Content-Type"] == "audio/wav", "the body is not declared as WAV")
        require(len(request.body) == user.recordings[source]["sizeBytes"], "not the announced size")
        user.audio[source] = request.body
        return {}

    def _accounts(self, request, user):
        deleted_too = request.params.get("includeDeleted") == "true"
        return {"items": [item for item in user.accounts.values() if deleted_too or not item.get("deletedAt")]}

    def _published_flows(self, request, user):
        rest = [flow for flow_id, flow in sorted(user.flows.items()) if flow_id > request.params.get("after", "")]
        page = rest[: self.flows_per_page]
        return {"items": page, "nextAfter": page[-1]["id"] if len(rest) > len(page) else None}

    def _manifest(self, request, user, flow_id, version):
        return {"assets": found(user.manifests, (flow_id, int(version)))}

    def _asset(self, request, user, flow_id, version, ref):
        return found(user.assets, (flow_id, int(version), ref))

    def _share(self, request, user, source):
        found(user.audio, source)
        if request.method == "DELETE":
            user.shares.pop(source, None)
        elif request.method == "POST":
            share = checked("share", request.json())
            require(share.pop("recordingSourceId") == source, "the body names another recording")
            token = secrets.token_hex(8)
            link = f"{self.url}/s/{secrets.token_hex(4)}"
            user.shares[source] = {**share, "token": token, "shareUrl": link, "sharedAt": SEEN_AT}
        return user.shares.get(source, {"visibility": "private"})


def found(store, key):
    if key not in store:
        raise Refusal(404, "not found")
    return store[key]


# Whether the route needs a token, and what serves it.
ROUTES = {
    "GET /api/me": (True, Platform._me),
    "POST /api/auth/cli/tokens/revoke-current": (True, Platform._revoke),
    "POST /api/voice/clients/heartbeat": (True, Platform._client_heartbeat),
    "POST /api/voice/installs/heartbeat": (False, Platform._install_heartbeat),
    "GET /api/voice/sip-providers": (False, Platform._sip_providers),
    "POST /api/voice/(calls|transcripts|accounts|recordings)/sync": (True, Platform._sync),
    "PUT /api/voice/recordings/([^/]+)/bytes": (True, Platform._recording_bytes),
    "(?:GET|POST|DELETE) /api/voice/recordings/([^/]+)/share": (True, Platform._share),
    "GET /api/voice/accounts": (True, Platform._accounts),
    "GET /api/voice/flows/published": (True, Platform._published_flows),
    r"GET /api/voice/flows/([^/]+)/versions/(\d+)/assets": (True, Platform._manifest),
    r"GET /api/voice/flows/([^/]+)/versions/(\d+)/assets/([^/]+)/bytes": (True, Platform._asset),
}


class Connection(BaseHTTPRequestHandler):
    def exchange(self):
        path, _, query = self.requestline.split()[1].partition("?")
        request = Request(self.command, path, query, self.headers)
        status, body, fault = self.server.platform.exchange(request, self.rfile.read)
        self.send_response(status)
        if 300 <= status < 400:
            self.send_header("Location", body)
        if not isinstance(body, bytes):
            body = (body if isinstance(body, str) else json.dumps(body)).encode()
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        pace = fault.pace_for(len(body))
        size = (1 << 20) if pace is None else fault.piece
        for start in range(0, len(body), size):
            self.wfile.write(body[start:start + size])
            self.wfile.flush()
            request.sent = start + len(body[start:start + size])
            if pace is not None:
                time.sleep(pace)
        if fault.at == "head":
            # Answered early, the client stops sending and closes the connection.
            self.connection.settimeout(PATIENCE)
            while self.rfile.read1(1 << 16):
                pass

    do_GET = do_POST = do_PUT = do_DELETE = exchange

    def handle(self):
        # A dropped connection, an aborted upload and a refused certificate are all part of some test.
        with contextlib.suppress(OSError):
            super().handle()

    def log_message(self, *_):
        pass


class Server(ThreadingHTTPServer):
    """One request to a connection: on a reused one the client would silently repeat a dropped request."""

    request_queue_size = socket.SOMAXCONN

    def __init__(self, platform, certificate):
        super().__init__(("127.0.0.1", 0), Connection)
        self.platform = platform
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)


def visit(url, method="GET"):
    """What a browser ends up with, as (status, page)."""
    browser = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        answer = browser.open(urllib.request.Request(url, method=method), timeout=PATIENCE)
    except urllib.error.HTTPError as refusal:
        answer = refusal
    with answer:
        return answer.status, answer.read().decode()


def sign_in_outcome(daemon, state, timeout=PATIENCE):
    """Polls, as the desktop app does, until the attempt is no longer pending."""

    def finished():
        outcome = daemon.post("/platform/sign-in/complete", {"state": state}).json
        return outcome["status"] != "pending" and outcome

    return until(finished, "the end of the sign-in", timeout)
