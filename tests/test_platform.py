"""Signing in and out, restoring and refreshing the session, and the heartbeats, against the stand-in platform."""

import contextlib
import http.client
import json
import re
import select
import socket
import threading
import time
import urllib.parse
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.daemon import PROVISIONED
from support.line import Line
from support.platform import SEEN_AT, Platform, make_certificate, sign_in_outcome, visit
from support.tables import BAD_SHAPE, NOT_JSON, check
from support.waiting import PATIENCE

SIGNED_OUT = {"signed_in": False}
UNKNOWN_ATTEMPT = {"status": "failed", "message": "sign-in attempt expired or never started"}


@pytest.fixture
def daemon(idle_daemon, platform):
    idle_daemon.env["TARNVEL_PLATFORM_URL"] = f" {platform.url}// "
    return idle_daemon.start()


def session_of(platform, login="ada", **changes):
    identity = dict(account_id=f"user-{login}", login=login, name=login.title(), email=None, role="member",
                    tier="free", pro_expires_at=None, base_url=platform.url)
    return {"signed_in": True, "session": identity | changes}


def stored_credential(daemon):
    return daemon.get("/internal/platform-token").json["token"]


def stored_token(daemon):
    return json.loads(stored_credential(daemon))["token"]


def session_changes(daemon):
    """Stops the daemon, so that the count is final."""
    daemon.stop()
    daemon.events.wait_closed()
    return sum(event.get("entity") == "platform_session" for event in daemon.events.all())


def start_sign_in(daemon):
    start = daemon.post("/platform/sign-in/start", {}).json
    return start, dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(start["url"]).query))


def start_with_credential(daemon, credential, token_stdout=False):
    path = daemon.home / "secrets.json"
    path.write_text(json.dumps({"platform-token": credential}))
    daemon.env["TARNVEL_DEV_SECRETS_FILE"] = str(path)
    return daemon.start(token_stdout)


def test_browser_sign_in_then_sign_out(daemon, platform):
    assert daemon.get("/platform/session").json == SIGNED_OUT
    assert daemon.post("/platform/refresh").said == (204, "")
    start, login = start_sign_in(daemon)
    assert start["url"].startswith(f"{platform.url}/cli-login?callback=http%3A%2F%2F127.0.0.1%3A")
    assert login["state"] == start["state"] and len(start["state"]) == 32
    assert login["source"] == socket.gethostname()

    # Neither a silent connection nor a stray request decides or blocks the attempt.
    with socket.create_connection(("127.0.0.1", urllib.parse.urlsplit(login["callback"]).port)):
        assert visit(login["callback"].replace("callback", "favicon.ico"))[0] == 404
        assert visit(login["callback"], "POST")[0] == 405
        assert daemon.post("/platform/sign-in/complete", {"state": start["state"]}).json == {"status": "pending"}
        status, page = visit(start["url"])
        assert status == 200 and "Sign-in received" in page
        assert sign_in_outcome(daemon, start["state"]) == {
            "status": "completed", "session": session_of(platform)["session"]}
    assert sign_in_outcome(daemon, start["state"]) == UNKNOWN_ATTEMPT
    assert daemon.get("/platform/session").text == json.dumps(session_of(platform), separators=(",", ":"))

    [token] = platform.tokens
    assert json.loads(stored_credential(daemon)) == {"base_url": platform.url, "token": token}
    [heartbeat] = platform.wait_until(lambda: platform.user().heartbeats)
    assert heartbeat["installId"] == (daemon.data_dir / "install-id").read_text()

    for _ in range(2):
        assert daemon.delete("/platform/session").json == SIGNED_OUT
    assert daemon.get("/platform/session").json == SIGNED_OUT
    assert stored_credential(daemon) is None
    assert platform.tokens == {} and len(platform.received("POST */revoke-current")) == 1
    assert session_changes(daemon) == 4
    assert token not in daemon.log_text + page
    assert not any(token.encode() in path.read_bytes() for path in daemon.home.rglob("*") if path.is_file())


def test_only_the_browser_that_brings_the_state_decides_a_sign_in(daemon, platform):
    start, login = start_sign_in(daemon)
    state, callback = start["state"], urllib.parse.urlsplit(login["callback"])
    # Any local process can read the port from the kernel's socket table, and knows the token of a user of its own.
    mallory = platform.issue_token("mallory")
    here = callback.netloc
    for query, hosts in [
        (f"state=guess&token={mallory}", [here]),
        (f"token={mallory}", [here]),
        (f"state=&token={mallory}", [here]),
        (f"state={state[:-1]}&token={mallory}", [here]),
        (f"state={state}x&token={mallory}", [here]),
        ("state=guess&error=access_denied", [here]),
        (f"state={state}&token={mallory}", [f"localhost:{callback.port}"]),
        (f"state={state}&token={mallory}", ["127.0.0.1"]),
        (f"state={state}&token={mallory}", []),
        (f"state={state}&token={mallory}", [here, "tarnvel.test"]),
    ]:
        connection = http.client.HTTPConnection(callback.hostname, callback.port, timeout=PATIENCE)
        connection.putrequest("GET", f"/callback?{query}", skip_host=True)
        for host in hosts:
            connection.putheader("Host", host)
        connection.endheaders()
        with contextlib.closing(connection):
            assert connection.getresponse().status == 400, (query, hosts)
        assert daemon.post("/platform/sign-in/complete", {"state": state}).json == {"status": "pending"}

    assert visit(start["url"])[0] == 200
    assert sign_in_outcome(daemon, state) == {"status": "completed", "session": session_of(platform)["session"]}
    assert stored_token(daemon) != mallory


def test_each_way_a_sign_in_fails_has_its_message(daemon, platform):
    token = platform.issue_token()
    platform.answer_with("GET /api/me", 503, "down", skip=1)
    for query, page_status, message in [
        ("state={state}&error=%3Cscript%3E&token={token}", 200, "Sign-in was cancelled."),
        ("state={state}&token=", 400, "bad request: the sign-in callback carried no token"),
        ("state={state}&token=tv_forged", 200, "Tarnvel rejected the sign-in."),
        ("state={state}&token={token}", 200, f"HTTP 503 from {platform.url}/api/me: down"),
        ("state={state}&token=a%0D%0AX-Evil:1", 200, "network error: invalid value for the header Authorization"),
    ]:
        start, login = start_sign_in(daemon)
        status, page = visit(f"{login['callback']}?{query.format(state=start['state'], token=token)}")
        assert status == page_status and "<script>" not in page, query
        assert sign_in_outcome(daemon, start["state"]) == {"status": "failed", "message": message}
    assert stored_credential(daemon) is None
    assert session_changes(daemon) == 0
    assert "tv_forged" not in daemon.log_text


def test_an_answer_that_trickles_fails_the_refresh_and_the_sign_in_at_its_deadline(daemon, platform):
    platform.sign_in(daemon)
    # Longer than the deadline, at a byte a second.
    platform.user().profile["name"] = "Ada " * 40
    platform.trickle("GET /api/me", times=2)
    start, login = start_sign_in(daemon)
    began = time.monotonic()
    with ThreadPoolExecutor() as pool:
        refreshed = pool.submit(daemon.post, "/platform/session/refresh", timeout=150)
        pool.submit(visit, f"{login['callback']}?state={start['state']}&token={platform.issue_token()}")
        outcome = sign_in_outcome(daemon, start["state"], timeout=150)
        assert refreshed.result(timeout=150).json == session_of(platform)
    assert 120 <= time.monotonic() - began < 125
    assert outcome["status"] == "failed" and "timed out" in outcome["message"], outcome
    assert "timed out" in daemon.expect_log("platform session refresh failed — keeping cached session")
    assert len(platform.received("GET /api/me")) == 3


def hang(port, head, count, until_time, filled):
    """Keeps `count` connections open that have sent a head with a body to come, and then nothing; each that the
    listener answers or closes is opened again, until the time or until the listener has gone."""
    hanging = []
    try:
        while time.monotonic() < until_time:
            while len(hanging) < count:
                connection = socket.create_connection(("127.0.0.1", port), PATIENCE)
                hanging.append(connection)
                # One that is answered before it has sent all is opened again like any other.
                with contextlib.suppress(ConnectionError):
                    connection.sendall(head)
            filled.set()
            for answered in select.select(hanging, [], [], 0.05)[0]:
                hanging.remove(answered)
                answered.close()
    except ConnectionError:
        # The browser has been answered, and the listener is gone with the connections that it had not taken.
        pass
    finally:
        for connection in hanging:
            connection.close()


def test_connections_that_hang_keep_neither_the_browser_out_nor_fill_the_log(daemon, platform):
    start, login = start_sign_in(daemon)
    callback = urllib.parse.urlsplit(login["callback"])
    before = len(daemon.log.all())
    # The API's listener also closes a request whose body does not come, even one that carries the token.
    stalled = socket.create_connection(("127.0.0.1", daemon.port), PATIENCE)
    stalled.sendall(f"PUT /settings/automation HTTP/1.1\r\nHost: {daemon.bind}\r\nAuthorization: Bearer "
                    f"{daemon.token}\r\nContent-Type: application/json\r\nContent-Length: 20\r\n\r\n{{".encode())
    until_time = time.monotonic() + 10
    crowds = []
    # More than the listener has room for: heads that promise a body, and a head that never ends.
    for head in [f"POST /callback HTTP/1.1\r\nHost: {callback.netloc}\r\nContent-Length: 10\r\n\r\n",
                 f"GET /callback HTTP/1.1\r\nHost: {callback.netloc}\r\nContent-Length: 10\r\n\r\n",
                 f"GET /callback HTTP/1.1\r\nHost: {callback.netloc}\r\n"]:
        filled = threading.Event()
        crowds.append((threading.Thread(target=hang, args=(callback.port, head.encode(), 100, until_time, filled)),
                       filled))
        crowds[-1][0].start()
    for _, filled in crowds:
        assert filled.wait(PATIENCE)

    # The browser comes back at the end of the ten seconds, as its answer closes the listener.
    time.sleep(max(0, until_time - 1 - time.monotonic()))
    began = time.monotonic()
    status, page = visit(start["url"])
    assert status == 200 and "Sign-in received" in page and time.monotonic() - began < 3
    for crowd, _ in crowds:
        crowd.join()
    assert sign_in_outcome(daemon, start["state"]) == {
        "status": "completed", "session": session_of(platform)["session"]}

    stalled.settimeout(PATIENCE)
    assert stalled.recv(100) == b""
    meanwhile = daemon.log.all()[before:]
    assert sum(len(line) + 1 for line in meanwhile) < 100 << 10
    assert all(len(line) < 2 << 10 for line in meanwhile)


def test_a_ringing_call_holds_off_a_change_of_user_but_not_a_look(daemon, platform, sip_peer):
    busy = "a call is in progress"
    platform.sign_in(daemon)
    peer = sip_peer("bob")
    line = Line(daemon, peer)
    line.expect_state("registered")
    start, login = start_sign_in(daemon)
    peer.dial("alice")
    call = line.incoming()
    assert visit(f"{login['callback']}?state={start['state']}&error=access_denied")[0] == 200

    # The body is read before the call is looked at, and a finished attempt waits for the call's end.
    check(daemon, [
        ("DELETE /platform/session", 409, busy),
        ("POST /platform/sign-in/start", {}, 409, busy),
        ("POST /platform/sign-in/start", 415, NOT_JSON),
        ("POST /platform/sign-in/complete", {"state": start["state"]}, 409, busy),
        ("POST /platform/sign-in/complete", {"state": "unknown"}, 409, busy),
        ("POST /platform/sign-in/complete", {}, 422, BAD_SHAPE + "missing field `state`"),
        ("GET /platform/session", 200, session_of(platform)),
        ("POST /platform/session/refresh", 200, session_of(platform)),
    ])
    assert call.act("reject") == (202, "rejected")
    call.ended("rejected_local")
    assert sign_in_outcome(daemon, start["state"]) == {"status": "failed", "message": "Sign-in was cancelled."}
    assert daemon.get("/platform/session").json == session_of(platform)


def test_sign_out_does_not_depend_on_the_platform(daemon, platform):
    platform.sign_in(daemon)
    platform.drop("POST */revoke-current")
    assert daemon.delete("/platform/session").json == SIGNED_OUT
    daemon.expect_log("platform token revoke failed (continuing local sign-out)")
    assert stored_credential(daemon) is None


def test_a_sign_in_during_a_slow_sign_out_keeps_its_token(daemon, platform):
    platform.sign_in(daemon)
    stall = platform.stall("POST */revoke-current")
    with ThreadPoolExecutor() as pool:
        pool.submit(daemon.delete, "/platform/session")
        stall.wait_reached()
        assert daemon.post("/platform/session/refresh").json == SIGNED_OUT
        grace = platform.sign_in(daemon, "grace")
        stall.release()
    assert platform.tokens == {stored_token(daemon): grace}


@pytest.mark.parametrize("token_stdout", [False, True])
def test_with_nothing_to_restore_no_reader_waits(idle_daemon, token_stdout):
    daemon = idle_daemon.start(token_stdout)
    for path in ["/calls", "/calls/live", "/logs", "/settings/accounts", "/flows", "/platform/session"]:
        began = time.monotonic()
        assert daemon.get(path).status == 200, path
        assert time.monotonic() - began < 0.5, path


@pytest.mark.parametrize("token_stdout", [False, True])
def test_restore_signs_in_and_readers_wait_for_it(idle_daemon, platform, token_stdout):
    stall = platform.stall("GET /api/me")
    daemon = start_with_credential(idle_daemon, platform.credential(platform.issue_token()), token_stdout)
    stall.wait_reached()
    assert daemon.post("/platform/heartbeat").said == (401, "not signed in")

    began = time.monotonic()
    assert daemon.get("/platform/session").json == SIGNED_OUT
    assert time.monotonic() - began >= 5

    stall.release()
    assert daemon.get("/platform/session").json == session_of(platform)
    platform.wait_until(lambda: platform.user().heartbeats)
    daemon.expect_log("starting platform call-history uploader")
    assert session_changes(daemon) == 1


@pytest.mark.parametrize("unreadable", [False, True])
def test_restore_deletes_a_credential_that_is_worthless(idle_daemon, platform, unreadable):
    daemon = start_with_credential(idle_daemon, '"tv_revoked"' if unreadable else platform.credential("tv_revoked"))
    daemon.expect_log("— clearing")
    assert daemon.get("/platform/session").json == SIGNED_OUT
    assert stored_credential(daemon) is None
    assert "tv_revoked" not in daemon.log_text


def test_refresh_follows_the_platform_and_only_a_401_signs_out(idle_daemon, platform):
    def refresh():
        return daemon.post("/platform/session/refresh").json

    credential = platform.credential(platform.issue_token())
    platform.answer_with("GET /api/me", 500)
    daemon = start_with_credential(idle_daemon, credential)
    daemon.expect_log("platform session restore failed")
    assert daemon.get("/platform/session").json == SIGNED_OUT

    assert refresh() == refresh() == session_of(platform)
    platform.user().profile |= {"tier": "pro", "proExpiresAt": SEEN_AT}
    pro = session_of(platform, tier="pro", pro_expires_at=SEEN_AT)
    assert refresh() == pro

    platform.answer_with("GET /api/me", 403)
    platform.answer_with("GET /api/me", 200, "<html>")
    platform.drop("GET /api/me")
    for _ in range(3):
        assert refresh() == pro
        daemon.expect_log("platform session refresh failed — keeping cached session")
    assert stored_credential(daemon) == credential

    platform.tokens.clear()
    assert refresh() == refresh() == daemon.get("/platform/session").json == SIGNED_OUT
    assert stored_credential(daemon) is None
    assert session_changes(daemon) == 3


@pytest.mark.parametrize("check", ["restore", "refresh"])
@pytest.mark.parametrize("late_answer", [200, 401])
def test_a_late_answer_does_not_undo_what_happened_since(idle_daemon, platform, check, late_answer):
    token = platform.issue_token()
    stall = platform.stall("GET /api/me", at="answer" if late_answer == 200 else "request", skip=check == "refresh")
    daemon = start_with_credential(idle_daemon, platform.credential(token))
    with ThreadPoolExecutor() as pool:
        if check == "refresh":
            pool.submit(daemon.post, "/platform/session/refresh")
        stall.wait_reached()
        if late_answer == 200:
            daemon.delete("/platform/session")
        else:
            del platform.tokens[token]
            platform.sign_in(daemon, "grace")
        stall.release()

    assert daemon.get("/platform/session").json == (SIGNED_OUT if late_answer == 200 else session_of(platform, "grace"))
    assert (stored_credential(daemon) is None) == (late_answer == 200)


def test_shutdown_waits_neither_for_the_browser_nor_for_the_platform(daemon, platform):
    heartbeat = platform.stall("POST */clients/heartbeat")
    platform.sign_in(daemon)
    start_sign_in(daemon)
    refresh = platform.stall("GET /api/me")
    with ThreadPoolExecutor() as pool:
        pool.submit(daemon.post, "/platform/session/refresh")
        heartbeat.wait_reached()
        refresh.wait_reached()
        began = time.monotonic()
        daemon.stop()
    assert time.monotonic() - began < 15


def test_client_heartbeat_on_request(daemon, platform):
    user = platform.sign_in(daemon)
    [sent] = platform.wait_until(lambda: user.heartbeats)
    assert re.fullmatch(r"\d+\.\d+\.\d+", sent["clientVersion"])
    assert daemon.post("/platform/heartbeat").json == {
        "id": "client-1", "installId": sent["installId"], "hostname": socket.gethostname(), "osPlatform": "linux",
        "osVersion": None, "clientVersion": sent["clientVersion"],
        "firstSeenAt": SEEN_AT, "lastSeenAt": SEEN_AT}

    platform.tokens.clear()
    assert daemon.post("/platform/heartbeat").said == (
        502, f"unauthorized (401) from {platform.url}/api/voice/clients/heartbeat: unknown token [redacted]")
    assert daemon.get("/platform/session").json == session_of(platform)


def test_sip_providers_are_fetched_without_the_token(daemon, platform):
    platform.sign_in(daemon)
    for query, sent in [("", ""), ("?country=+", ""), ("?country=%20DE+&x=1", "country=DE"),
                        ("?country=a%26b", "country=a%26b")]:
        answer = daemon.get(f"/platform/sip-providers{query}")
        request = platform.received("GET */sip-providers")[-1]
        assert (request.query, request.token, request.headers.get("User-Agent")) == (sent, None, None)
    assert answer.text == '{"providers":[{"country":"a&b","name":"Example Telecom"}]}'
    assert daemon.get("/platform/sip-providers?country=DE&country=FR").status == 400

    for status, start in [(401, "unauthorized (401) from "), (200, "decoding response from ")]:
        platform.answer_with("GET */sip-providers", status, "")
        answer = daemon.get("/platform/sip-providers")
        assert answer.status == 502 and answer.text.startswith(f"{start}{platform.url}/api/voice/sip-providers: ")
    assert daemon.get("/platform/session").json == session_of(platform)


def test_https_takes_only_a_trusted_certificate(idle_daemon, tmp_path):
    trusted = make_certificate(tmp_path / "trusted")
    idle_daemon.env["SSL_CERT_FILE"] = str(trusted[0])
    daemon = idle_daemon.start()

    def sign_in_at(platform, url):
        start = daemon.post("/platform/sign-in/start", {"base_url": url}).json
        callback = urllib.parse.parse_qs(urllib.parse.urlsplit(start["url"]).query)["callback"][0]
        visit(f"{callback}?state={start['state']}&token={platform.issue_token()}")
        return sign_in_outcome(daemon, start["state"])

    with Platform(make_certificate(tmp_path / "unknown")) as impostor, Platform(trusted) as genuine:
        for platform, url in [(impostor, impostor.url), (genuine, genuine.url.replace("127.0.0.1", "localhost"))]:
            assert sign_in_at(platform, url)["message"].startswith("network error: SSL")
            assert platform.requests == []
        assert sign_in_at(genuine, f" {genuine.url}/ ")["session"] == session_of(genuine)["session"]


def test_install_heartbeat_is_signed_and_sent_once_for_each_start(idle_daemon, platform):
    daemon = idle_daemon
    daemon.env |= {"TARNVEL_PLATFORM_URL": platform.url, "LANG": "de_DE.UTF-8", "TV_TELEMETRY": ""}
    for _ in range(2):
        line = daemon.start(executable=PROVISIONED).expect_log("install heartbeat ok")
        daemon.stop()
    first, second = platform.installs
    install_id = (daemon.data_dir / "install-id").read_text()
    assert first == second and uuid.UUID(install_id).version == 4 and install_id in line
    assert first.items() >= {"installId": install_id, "os": "linux", "locale": "de-DE"}.items()

    platform.answer_with("POST */installs/heartbeat", 500, "down")
    line = daemon.start(executable=PROVISIONED).expect_log("install heartbeat failed")
    assert f"platform install heartbeat: HTTP 500 from {platform.url}/api/voice/installs/heartbeat: down" in line


def test_install_heartbeat_is_skipped(daemon, platform):
    daemon.expect_log("install heartbeat skipped (build carries no release credential)")
    daemon.stop()

    daemon.env["TV_TELEMETRY"] = "Off"
    daemon.start(executable=PROVISIONED).expect_log("install heartbeat skipped (telemetry off via environment)")
    daemon.stop()

    del daemon.env["TV_TELEMETRY"]
    for stored, reason in (0, "telemetry off in settings"), ("yes", "telemetry setting unreadable"):
        daemon.sql("UPDATE telemetry_settings SET user_enabled = ?", stored)
        daemon.start(executable=PROVISIONED).expect_log(f"install heartbeat skipped ({reason})")
        daemon.stop()
    assert platform.requests == [] and not (daemon.data_dir / "install-id").exists()
