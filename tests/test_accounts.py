"""The SIP accounts and the pushed secrets over the API, with a real provider to check the passwords."""

import json
import uuid
from concurrent.futures import ThreadPoolExecutor

import pytest

from support.line import Line
from support.tables import BAD_ID, BAD_JSON, BAD_SHAPE, changes, check, refusing, unreadable
from support.waiting import until

ACCOUNTS = "/settings/accounts"
FIRST, SECOND, THIRD = (str(uuid.uuid4()) for _ in range(3))
NO_PASSWORD = "no stored password for this account — re-enter password"
REFUSED = "registration rejected: authentication failed"
NOT_FOUND = "account not found"
# A null is none, as a key left out is, where a setting may be none; a setting with a default refuses it.
NONE = dict.fromkeys(("auth_username", "server", "port", "keepalive_secs"), None)
NOT_NULL = {"enabled": "a boolean", "transport": "variant identifier", "register_expires": "u32",
            "disclosure_enabled": "a boolean", "sync_policy": "variant identifier"}


def account(provider=None, **other):
    """A body. Without a provider the account is disabled."""
    where = dict(zip(("server", "port"), provider.address)) if provider else {"enabled": False}
    return dict(display_name="Office", username="alice", domain="rig.test") | where | other


def view(account_id, **other):
    return dict(id=account_id, enabled=False, display_name="Office", username="alice", domain="rig.test",
                auth_username=None, server=None, port=None, transport="udp", register_expires=60, keepalive_secs=None,
                disclosure_enabled=True, sync_policy="local", state="stopped", needs_password=False,
                backed_up=False) | other


def outcome(account_id, state, **error):
    return 200, dict(id=account_id, state=state, **error)


def create(account_id, provider=None, password="secret", **other):
    """The row of a table."""
    body = account(provider, id=account_id, password=password, **other)
    return f"POST {ACCOUNTS}", body, *outcome(account_id, "registered" if provider else "stopped")


def column(daemon, key):
    return {listed["id"]: listed.get(key) for listed in daemon.get(ACCOUNTS).json}


def push(secrets, status=204, answer=""):
    return "POST /internal/secrets", {"secrets": secrets}, status, answer


@pytest.fixture
def daemon(daemon):
    daemon.sql("UPDATE cloud_sync_settings SET enabled = 0")
    return daemon


def test_an_account_is_stored_as_given_with_defaults_for_the_rest(daemon):
    full = dict(display_name=" Büro ", auth_username="a1", server="sbc", port=65535, transport="tcp",
                register_expires=11, keepalive_secs=0, disclosure_enabled=False, sync_policy="config_secret")
    check(daemon, [
        (f"GET {ACCOUNTS}", 200, []),
        create(FIRST, state="registered", **NONE),
        create(SECOND, **full),
        (f"GET {ACCOUNTS}", 200, [view(FIRST), view(SECOND, **full)]),
        (f"PUT {ACCOUNTS}/{FIRST.upper()}", account(id=THIRD, server="", auth_username="", register_expires=0),
         *outcome(FIRST, "stopped")),
        (f"GET {ACCOUNTS}/{FIRST}", 200, view(FIRST, register_expires=10)),
        (f"GET {ACCOUNTS}/{FIRST}/diagnostics", 200, {"running": False}),
    ])
    assert uuid.UUID(daemon.post(ACCOUNTS, account(password="x", id=None)).json["id"]).version == 4

    daemon.sql("UPDATE accounts SET synced_at = 'then'")
    assert list(column(daemon, "backed_up").values()) == [False, True, False]
    nulled = full | NONE | dict(sync_policy="config")
    check(daemon, [
        (f"PUT {ACCOUNTS}/{SECOND}", account(sync_policy="config"), *outcome(SECOND, "stopped")),
        (f"GET {ACCOUNTS}/{SECOND}", 200, view(SECOND, sync_policy="config")),
        (f"PUT {ACCOUNTS}/{SECOND}", account(**nulled, id=None, password=None), *outcome(SECOND, "stopped")),
        (f"GET {ACCOUNTS}/{SECOND}", 200, view(SECOND, **nulled)),
        (f"DELETE {ACCOUNTS}/{FIRST}", 204, ""),
        (f"DELETE {ACCOUNTS}/{SECOND}", 204, ""),
        (f"DELETE {ACCOUNTS}/{SECOND}", 404, NOT_FOUND),
        (f"GET {ACCOUNTS}/unclaimed-count", 200, {"count": 1}),
    ])
    assert daemon.sql("SELECT id FROM accounts WHERE deleted_at IS NOT NULL OR id = ?", FIRST) == [(SECOND,)]
    assert changes(daemon) == ["accounts"] * 8


def test_a_refused_request_changes_nothing(daemon, kamailio):
    check(daemon, [create(FIRST, kamailio)])
    before = daemon.sql("SELECT * FROM accounts")
    post, put = f"POST {ACCOUNTS}", f"PUT {ACCOUNTS}/{FIRST}"
    check(daemon, [
        *[(post, account(password=blank), 400, "password is required when creating an account")
          for blank in (None, "", " \t\u00a0")],
        (post, account(id=FIRST, password="other"), 409, "account with this id already exists"),
        (post, {"username": "alice"}, 422, BAD_SHAPE + "missing field `display_name`"),
        (put, account(transport="UDP"), 422, BAD_SHAPE + "unknown variant `UDP`, expected `udp` or `tcp`"),
        (put, [None, True, "Office"], 422, BAD_SHAPE + "invalid length 3, expected struct AccountInput with 14"),
        *[(put, account(**{key: value}), 422, BAD_SHAPE) for key, value in [
            ("enabled", 0), ("port", 70000), ("port", -1), ("register_expires", 1.5), ("id", "7")]],
        *[(request, account(**{key: None}), 422, BAD_SHAPE + f"invalid type: null, expected {expected} at ")
          for request in (post, put) for key, expected in NOT_NULL.items()],
        (f"PUT {ACCOUNTS}/seven", b"{", 400, BAD_ID),
        (f"PUT {ACCOUNTS}/{SECOND}", account(password="other"), 404, NOT_FOUND),
    ])
    for write, *request in [
        ("INSERT", post, account(password="other")),
        ("UPDATE", put, account(password="other")),
        ("UPDATE", put, account(username="bob")),
        ("DELETE", f"DELETE {ACCOUNTS}/{FIRST}"),
    ]:
        with refusing(daemon, write, "accounts"):
            check(daemon, [(*request, 500, "disk trouble")])
    with unreadable(daemon, "accounts"):
        check(daemon, [(f"GET {ACCOUNTS}{rest}", 500, "no such table")
                       for rest in ("", f"/{FIRST}", "/unclaimed-count", "/hidden-count")])

    # The failed deletion has stopped the line, so this proves the password.
    assert column(daemon, "state") == {FIRST: "stopped"}
    check(daemon, [(f"POST {ACCOUNTS}/{FIRST}/connect", *outcome(FIRST, "registered"))])
    assert daemon.sql("SELECT * FROM accounts") == before
    assert changes(daemon) == ["accounts"]


def test_the_line_follows_its_account(daemon, kamailio):
    put, connect = f"PUT {ACCOUNTS}/{FIRST}", f"POST {ACCOUNTS}/{FIRST}/connect"
    refused = outcome(FIRST, "failed", error=REFUSED)

    def diagnostics():
        return daemon.get(f"{ACCOUNTS}/{FIRST}/diagnostics").json

    check(daemon, [create(FIRST, kamailio, " secret\n", register_expires=600)])
    first = diagnostics()
    address, attempted, succeeded = first["local_addr"], first["last_attempt_at"], first["last_success_at"]
    assert address.startswith("127.0.0.1:") and attempted and succeeded and first["cseq"]
    check(daemon, [
        (put, account(kamailio, display_name="Shop", register_expires=600), *outcome(FIRST, "registered")),
        (connect, *outcome(FIRST, "registered")),
        (f"GET {ACCOUNTS}/{FIRST}/diagnostics", 200, dict(
            running=True, local_addr=address, transport="udp", server_uri="sip:rig.test",
            contact_uri=f"sip:alice@{address}", configured_expires=600, negotiated_expires=600, keepalive_secs=590,
            last_attempt_at=attempted, last_success_at=succeeded, last_status=200, last_error=None,
            call_id=first["call_id"], cseq=first["cseq"], register_count=1, failure_count=0)),
        (put, account(kamailio, password="wrong"), *refused),
        (connect, *refused),
    ])
    assert (column(daemon, "last_error"), diagnostics()) == ({FIRST: REFUSED}, {"running": False})
    check(daemon, [
        (put, account(), *outcome(FIRST, "stopped")),
        (f"GET {ACCOUNTS}/{FIRST}", 200, view(FIRST)),
        (connect, 409, "account is disabled — enable it before retrying"),
        (put, account(kamailio, password="secret"), *outcome(FIRST, "registered")),
        (put, account(kamailio, username="bob", password=" "), *outcome(FIRST, "registered")),
    ])
    assert diagnostics()["call_id"] != first["call_id"] and diagnostics()["contact_uri"].startswith("sip:bob@")
    check(daemon, [
        (put, account(enabled=True, server="no host"), *outcome(FIRST, "connecting")),
        (put, account(), *outcome(FIRST, "stopped")),
    ])


def test_a_deleted_line_turns_its_callers_away_and_unregisters(daemon, sip_peer):
    provider = sip_peer()
    check(daemon, [create(FIRST, provider)])
    call = provider.dial("alice")
    daemon.events.expect("incoming_call")

    check(daemon, [(f"DELETE {ACCOUNTS}/{FIRST}", 204, "")])
    assert provider.bindings == {}
    assert call.invite.response().status >= 400
    daemon.events.expect("account_state_changed", account_id=FIRST, state="stopped")


def test_a_shared_password_goes_only_with_its_last_account(daemon):
    def is_remembered(username):
        daemon.sql("UPDATE accounts SET username = ? WHERE id = ?", username, THIRD)
        remembered = not column(daemon, "needs_password")[THIRD]
        daemon.sql("UPDATE accounts SET username = 'probe' WHERE id = ?", THIRD)
        return remembered

    check(daemon, [create(FIRST), create(SECOND), create(THIRD, username="probe")])
    daemon.sql("UPDATE accounts SET owner_account_id = 'someone' WHERE id = ?", SECOND)
    for method, body, remembered in [
        ("PUT", account(username="bob"), ["alice", "bob"]),
        ("PUT", account(), ["alice"]),
        ("DELETE", None, ["alice"]),
    ]:
        assert daemon.request(method, f"{ACCOUNTS}/{FIRST}", body).status < 300
        assert list(filter(is_remembered, ["alice", "bob"])) == remembered, (method, body)
    daemon.sql("UPDATE accounts SET owner_account_id = NULL")
    check(daemon, [(f"DELETE {ACCOUNTS}/{SECOND}", 204, "")])
    assert not is_remembered("alice")


def test_a_user_reaches_only_their_own_accounts_and_those_they_claim(daemon, platform, kamailio):
    unclaimed, own, foreign, tombstone = ids = [str(uuid.uuid4()) for _ in range(4)]
    check(daemon, [create(account_id, username=account_id, sync_policy="config") for account_id in ids])
    check(daemon, [(f"DELETE {ACCOUNTS}/{tombstone}", 204, "")])
    daemon.sql("UPDATE accounts SET owner_account_id = ? WHERE id = ?", platform.user().id, own)
    daemon.sql("UPDATE accounts SET owner_account_id = 'someone' WHERE id IN (?, ?)", foreign, tombstone)

    def expect_only(*visible, hidden):
        assert list(column(daemon, "id")) == list(visible)
        before = daemon.sql("SELECT * FROM accounts")
        check(daemon, [(f"GET {ACCOUNTS}/hidden-count", 200, {"hidden": hidden})])
        for other in set(ids) - set(visible):
            for method, rest in ("GET", ""), ("PUT", ""), ("DELETE", ""), ("GET", "/diagnostics"), ("POST", "/connect"):
                check(daemon, [(f"{method} {ACCOUNTS}/{other}{rest}", account(password="x"), 404, NOT_FOUND)])
        check(daemon, [(f"POST {ACCOUNTS}", account(id=foreign, password="x"), 409, "account with this id")])
        assert daemon.sql("SELECT * FROM accounts") == before

    expect_only(unclaimed, hidden=2)
    check(daemon, [(f"POST {ACCOUNTS}/claim", 409, "sign in to the Tarnvel platform before claiming lines")])
    platform.sign_in(daemon)
    expect_only(own, hidden=2)

    daemon.sql("UPDATE accounts SET enabled = 1, server = ?, port = ? WHERE id = ?", *kamailio.address, unclaimed)
    check(daemon, [
        create(tombstone),
        (f"GET {ACCOUNTS}/unclaimed-count", 200, {"count": 1}),
        (f"POST {ACCOUNTS}/claim", 200, {"claimed": 1}),
        (f"POST {ACCOUNTS}/claim", 200, {"claimed": 0}),
        (f"GET {ACCOUNTS}/unclaimed-count", 200, {"count": 0}),
    ])
    daemon.events.expect("account_state_changed", account_id=unclaimed, state="registered")
    expect_only(unclaimed, own, tombstone, hidden=1)
    assert changes(daemon, "accounts") == ["accounts"] * 7


def test_only_the_signed_in_users_lines_run_and_nobody_else_may_use_them(daemon, platform, sip_peer):
    provider = sip_peer()
    lines = {}

    def expect_registered(*users):
        until(lambda: set(provider.bindings) == set(users), f"the registrations of {users}")

    def registers(user):
        return sum(message.method == "REGISTER" and not message.is_repeat and f"sip:{user}@" in message["To"]
                   for message in provider.received.all())

    lines["carol"] = Line(daemon, provider, "carol")
    platform.sign_in(daemon, "ada")
    expect_registered()
    lines["ada"] = Line(daemon, provider, "ada")
    expect_registered("ada")

    platform.sign_in(daemon, "grace")
    expect_registered()
    for user in ("carol", "ada"):
        assert daemon.post("/calls/dial", {"to": "100", "account_id": lines[user].id}).said == (404, NOT_FOUND)
    lines["grace"] = Line(daemon, provider, "grace")
    expect_registered("grace")

    daemon.delete("/platform/session")
    expect_registered("carol")
    before = registers("grace")
    platform.sign_in(daemon, "ada")
    expect_registered("ada")
    assert registers("grace") == before
    assert not [message for message in provider.received.all() if message.method == "INVITE"]


def test_a_deleted_account_stays_deleted_whatever_comes_between(daemon, sip_peer):
    provider = sip_peer()
    ids = [str(uuid.uuid4()) for _ in range(200)]
    check(daemon, [create(account_id, provider, username=account_id, sync_policy="config") for account_id in ids])
    with ThreadPoolExecutor(8) as pool:
        raced = [(pool.submit(daemon.put, f"{ACCOUNTS}/{account_id}",
                              account(provider, username=account_id, sync_policy="config", register_expires=120)),
                  pool.submit(daemon.delete, f"{ACCOUNTS}/{account_id}")) for account_id in ids]
        answers = [(update.result().said, deletion.result().status) for update, deletion in raced]
    assert {(status, deleted) for (status, _), deleted in answers} <= {(200, 204), (404, 204)}
    assert {text for (status, text), _ in answers if status == 404} <= {NOT_FOUND}
    assert daemon.get(ACCOUNTS).json == []
    # Each deletion waits for the uploader.
    assert daemon.sql("SELECT COUNT(*), COUNT(deleted_at) FROM accounts") == [(len(ids), len(ids))]
    until(lambda: not provider.bindings, "every line to leave its provider")


def test_after_a_restart_the_pushed_secrets_sign_in_and_start_the_lines(daemon, platform, kamailio):
    platform.sign_in(daemon)
    check(daemon, [create(FIRST, kamailio), create(SECOND, kamailio, username="bob")])
    daemon.sql("UPDATE accounts SET owner_account_id = NULL WHERE id = ?", SECOND)
    daemon.stop()
    daemon.start(token_stdout=True)

    credential = platform.credential(platform.issue_token())
    check(daemon, [
        push({"platform-token": credential, FIRST.upper(): "secret", "alice@rig.test": "secret"}),
        ("GET /internal/platform-token", 200, {"token": credential}),
        (f"POST {ACCOUNTS}/{FIRST}/connect", 400, NO_PASSWORD),
        (f"PUT {ACCOUNTS}/{FIRST}", account(kamailio), 400, NO_PASSWORD),
        push({FIRST: "secret", SECOND: 5}, 422, BAD_SHAPE),
    ])
    assert column(daemon, "needs_password") == {FIRST: True}
    check(daemon, [push({FIRST: ""})])
    assert (column(daemon, "needs_password"), column(daemon, "state")) == ({FIRST: False}, {FIRST: "failed"})
    check(daemon, [push({FIRST: "secret", SECOND: "secret"}), ("POST /internal/secrets", {}, 204, "")])
    assert column(daemon, "state") == {FIRST: "registered"}

    # The password of a line out of scope was kept, but has started nothing.
    assert all(event.get("account_id") != SECOND for event in daemon.events.all())
    daemon.delete("/platform/session")
    daemon.events.expect("account_state_changed", account_id=SECOND, state="registered")


def test_a_push_that_loses_its_passwords_says_so_and_still_signs_in(daemon, platform):
    with unreadable(daemon, "accounts"):
        credential = platform.credential(platform.issue_token())
        check(daemon, [push({"platform-token": credential, FIRST: "secret"}, 500, "no such table")])
    assert " WARN " in daemon.expect_log("list_accounts failed")
    assert daemon.get("/platform/session").json["signed_in"]


def test_a_secret_shows_in_no_answer_event_log_or_file(idle_daemon, platform, kamailio):
    idle_daemon.env["TARNVEL_LOG"] = "trace"
    daemon = idle_daemon.start()
    pin, token = 918273645546, platform.issue_token()
    password = f"pw{pin}"
    post, secrets = ("POST", ACCOUNTS), ("POST", "/internal/secrets")
    answers = []
    for *request, status, start in [
        (*post, account(password=pin), 422, BAD_SHAPE + "password: invalid type: integer, expected a string at line 1"),
        (*post, account(password=[password]), 422, BAD_SHAPE + "password: invalid type: sequence"),
        (*post, json.dumps(account(password=password)), 422, BAD_SHAPE + "invalid type: string, expected"),
        (*post, b'{"password": %s}' % password.encode(), 400, BAD_JSON),
        (*post, b'{"password": "%s\\q"}' % password.encode(), 400, BAD_JSON),
        (*post, b'{"password": %de999}' % pin, 400, BAD_JSON),
        (*secrets, {"secrets": {FIRST: pin}}, 422, BAD_SHAPE + "secrets: invalid type: integer, expected a string at"),
        (*secrets, {"secrets": password}, 422, BAD_SHAPE + "secrets: invalid type: string, expected a map at"),
        (*secrets, {"secrets": {"platform-token": json.dumps(password)}}, 204, ""),
        (*secrets, {"secrets": {"platform-token": platform.credential(password)}}, 204, ""),
        (*secrets, {"secrets": {"platform-token": platform.credential(token)}}, 204, ""),
        (*post, account(kamailio, id=FIRST, password=password, sync_policy="config_secret"), 200, ""),
        (*secrets, {"secrets": {FIRST: password + "2"}}, 204, ""),
        *[("GET", path, 200, "") for path in (ACCOUNTS, f"{ACCOUNTS}/{FIRST}/diagnostics", "/logs")],
    ]:
        answers.append(daemon.request(*request))
        assert (answers[-1].status, answers[-1].text[:len(start)]) == (status, start), request

    files = [file.read_bytes() for file in daemon.home.rglob("*") if file.is_file()]
    daemon.stop()
    uploads = [request.body for request in platform.requests]
    everything = repr([[answer.text for answer in answers], daemon.events.all(), daemon.log_text, files, uploads])
    assert REFUSED in everything
    assert not [secret for secret in (str(pin), token) if secret in everything]
