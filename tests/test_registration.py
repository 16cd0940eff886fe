"""A line's state tells the truth, and it comes back by itself."""

import contextlib
import json
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from support.line import Line
from support.sip_message import address_of
from support.waiting import until

# A REGISTER that gets no answer takes 32 s to fail.
UNANSWERED_REGISTER = 32
TRANSACTION_TIME = 60
REGISTERED = "tarnvel_sip::registrar: registered expires=60"
FAILED_KEEPALIVE = "tarnvel_sip::registrar: keepalive register failed: registration failed: 503 ServiceUnavailable"


def registers(peer):
    return [message for message in peer.received.all() if message.method == "REGISTER" and not message.is_repeat]


def test_a_wrong_password_fails_for_good_and_the_right_one_registers(daemon, kamailio):
    line = Line(daemon, kamailio, password="wrong")
    error = "registration rejected: authentication failed"
    assert line.created == {"id": line.id, "state": "failed", "error": error}
    line.expect_state("failed", error=error)
    assert line.update(password=kamailio.password) == {"id": line.id, "state": "registered"}


def test_only_a_change_of_the_connection_restarts_a_line(daemon, peer):
    line = Line(daemon, peer)
    line.update(display_name="renamed", disclosure_enabled=True)
    daemon.post(f"{line.path}/connect").json
    assert len(registers(peer)) == 1
    assert registers(peer)[0]["User-Agent"].startswith("tarnvel-voice/")

    line.update(register_expires=120)
    assert [register["Expires"] for register in registers(peer)] == ["60", "0", "120"]
    daemon.stop()
    assert not peer.bindings


def test_a_refused_keep_alive_leaves_the_line_running(daemon, peer):
    line = Line(daemon, peer, keepalive_secs=1)
    peer.answers["REGISTER"] = 503
    until(lambda: daemon.get(f"{line.path}/diagnostics").json["last_status"] == 503, "the refusal")
    assert daemon.get(line.path).json["state"] == "registered"


def test_every_registration_is_logged_and_a_failed_keep_alive_in_the_words_of_its_kind(daemon, peer):
    line = Line(daemon, peer, keepalive_secs=1)
    daemon.expect_log(REGISTERED)
    del peer.answers["REGISTER"]
    peer.expect("REGISTER")
    # Each as soon after the last as the line's own timer sends it.
    for status, said in [(200, REGISTERED), (200, REGISTERED), (503, FAILED_KEEPALIVE), (200, REGISTERED)]:
        peer.respond(peer.expect("REGISTER"), status)
        daemon.expect_log(said)
    assert daemon.get(line.path).json["state"] == "registered"
    lines = [text for text in daemon.log.all() if "tarnvel_sip::registrar:" in text]
    assert lines[-1].endswith(REGISTERED) and sum(text.endswith(REGISTERED) for text in lines) == 4, lines
    peer.answers["REGISTER"] = 200


def test_a_line_that_loses_its_server_keeps_its_call_and_then_starts_afresh(phone, peer):
    line = Line(phone, peer, keepalive_secs=1)
    line.expect_state("connecting")
    line.expect_state("registered")
    call = line.dial(peer.uri())
    peer.incoming().answer()
    call.active()

    lost = registers(peer)[-1]["Call-ID"]
    peer.loses = lambda message: message["Call-ID"] == lost
    line.expect_state("connecting", timeout=TRANSACTION_TIME)
    assert call.act("hold", held=True) == (202, "held")
    call.hang_up()
    line.expect_state("registered")
    assert registers(peer)[-1]["Call-ID"] != lost


def test_a_line_whose_server_never_answers_does_not_hold_up_its_deletion(daemon, peer):
    del peer.answers["REGISTER"]
    creating = threading.Thread(target=Line, args=(daemon, peer))
    creating.start()
    account = daemon.events.expect("account_state_changed", state="connecting")["account_id"]
    assert daemon.delete(f"/settings/accounts/{account}").status == 204
    creating.join(10)
    assert not creating.is_alive()


def test_a_line_keeps_trying_until_its_srv_record_appears(private_dns, daemon, kamailio):
    private_dns.serve({})
    line = Line(daemon, kamailio, domain="voice.test", port=None)
    assert line.created == {"id": line.id, "state": "connecting"}
    private_dns.serve({"proxy.test": kamailio.host}, srv=[("_sip._udp.voice.test", "proxy.test", kamailio.port)])
    line.expect_state("registered")


def test_dead_backup_servers_hold_up_no_line_and_a_late_one_joins_the_provider(private_dns, daemon, sip_peer):
    provider, backup = sip_peer("bob", host="127.0.0.2"), sip_peer("carol", host="127.0.0.4")
    private_dns.serve({"a.rig.test": provider.address[0], "z.rig.test": backup.address[0]},
                      srv=[("_sip._udp.rig.test", "a.rig.test", provider.port, 10),
                           *(("_sip._udp.rig.test", f"b{n}.down.test", 5060, 20) for n in range(4)),
                           ("_sip._udp.rig.test", "z.rig.test", backup.port, 30)],
                      unanswered=["down.test"], late={"z.rig.test": 2})

    began = time.monotonic()
    line = Line(daemon, provider, domain="rig.test", port=None)
    assert line.created["state"] == "registered" and time.monotonic() - began < 1

    host, port = address_of(provider.bindings["alice"])

    def backup_is_heard():
        with contextlib.suppress(TimeoutError):
            return backup.request("OPTIONS", f"sip:alice@{host}:{port}").response(timeout=0.5).status == 200
        return False

    # Until the backup's address is known, it is a stranger.
    assert not backup_is_heard()
    until(backup_is_heard, "the backup's address")
    # A change of the connection starts the line afresh, and asks again.
    began = time.monotonic()
    assert line.update(register_expires=120)["state"] == "registered" and time.monotonic() - began < 1


def test_at_start_lines_take_their_passwords_from_the_dev_secrets(daemon, peer, tmp_path):
    known, unknown = Line(daemon, peer, "alice"), Line(daemon, peer, "ann")
    daemon.stop()
    (tmp_path / "secrets.json").write_text(json.dumps({"alice@127.0.0.1": peer.password}))
    daemon.env["TARNVEL_DEV_SECRETS_FILE"] = str(tmp_path / "secrets.json")
    daemon.start()
    until(lambda: daemon.get(unknown.path).json.get("last_error") == "no saved password for ann@127.0.0.1", "the failure")
    assert daemon.get(known.path).json["state"] == "registered"


def test_no_line_waits_for_another(daemon, sip_peer, tmp_path):
    dead, live = sip_peer(), sip_peer()
    del dead.answers["REGISTER"]
    lines = [Line(daemon, dead, "ann", enabled=False), Line(daemon, dead, "bob", enabled=False),
             Line(daemon, live, "alice", enabled=False)]
    daemon.sql("UPDATE accounts SET enabled = 1")
    daemon.stop()

    def registered_within(seconds):
        until(lambda: daemon.get(lines[-1].path).json["state"] == "registered", "the live line", seconds)

    (tmp_path / "secrets.json").write_text(json.dumps({f"{line.user}@127.0.0.1": "secret" for line in lines}))
    daemon.env["TARNVEL_DEV_SECRETS_FILE"] = str(tmp_path / "secrets.json")
    daemon.start()
    registered_within(1)
    daemon.stop()

    del daemon.env["TARNVEL_DEV_SECRETS_FILE"]
    daemon.start(token_stdout=True)
    with ThreadPoolExecutor() as pool:
        began = time.monotonic()
        push = pool.submit(daemon.post, "/internal/secrets", {"secrets": {line.id: "secret" for line in lines}})
        registered_within(1)
        assert push.result().status == 204
    # As long as one unanswered REGISTER, not two.
    assert time.monotonic() - began < 1.5 * UNANSWERED_REGISTER
