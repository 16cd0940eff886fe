"""How the command line finds a daemon, and how it bears broken answers and closed streams."""

import json
import os
import socket
import time
import uuid

import pytest

from support.client import (NO_NETLINK, STRANGER, Forwarder, Listener, McpClient, ScriptedApi, outcome, start_client,
                            write_control_file)
from support.ports import free_port
from support.waiting import PATIENCE, until

NOT_REACHABLE = ("Tarnvel Voice isn't reachable. Open the app and turn on Settings → Automation to let "
                 "command-line tools place calls.")
STALE = "Tarnvel Voice doesn't appear to be running (found a stale automation file). Open the app and try again."


def unconfirmed(bind, reason):
    return f"Tarnvel Voice at {bind} cannot be confirmed as yours, so it was sent nothing: {reason}."


def not_yours(port, uid=STRANGER):
    return f"the listener at 127.0.0.1 port {port} is not yours: it belongs to uid {uid}"


def refused_everywhere(daemon, reason, **how):
    """What `status`, the other commands and the MCP tools say where the daemon cannot be confirmed as the user's."""
    assert outcome(daemon.run("status", "--json", **how)) == (1, json.dumps(
        {"reason": reason, "running": False}, ensure_ascii=False, separators=(",", ":")) + "\n", "")
    assert outcome(daemon.run("status", **how)) == (1, f"Tarnvel Voice is not reachable.\n{reason}\n", "")
    for line in "accounts", "call list", "call 100", "log list", "events":
        assert outcome(daemon.run(*line.split(), **how)) == (1, "", f"error: {reason}\n"), line
    with McpClient(daemon, **how) as mcp:
        for tool, arguments in ("list_accounts", {}), ("list_live_calls", {}), ("place_call", {"to": "100"}):
            assert mcp.call(tool, **arguments) == (True, reason), tool


def event_stream(*events):
    return b"".join(b"data: %s\n\n" % (e if isinstance(e, bytes) else json.dumps(e).encode()) for e in events)


def test_help_goes_to_standard_output_and_a_usage_error_to_standard_error(idle_daemon):
    status, help_text, errors = outcome(idle_daemon.run("--help"))
    assert (status, errors) == (0, "") and "Usage: tarnvel-voice <COMMAND>" in help_text
    assert outcome(idle_daemon.run()) == (2, "", help_text)
    assert outcome(idle_daemon.run("serve", "--port"))[:2] == (2, "")
    assert not any(idle_daemon.home.iterdir())


def test_without_a_daemon(idle_daemon):
    run = idle_daemon.run
    assert outcome(run("status")) == (1, f"Tarnvel Voice is not reachable.\n{NOT_REACHABLE}\n", "")
    assert outcome(run("status", "--json")) == (1, f'{{"reason":"{NOT_REACHABLE}","running":false}}\n', "")
    for line, error in {
        "accounts --json": NOT_REACHABLE,
        "call": "specify who to call",
        "call 12 --launch": "trying to open Tarnvel Voice: --launch isn't supported on this platform",
        "recording share c --visibility public": "refusing to create a public link without --yes.",
        "recording share c --visibility public --yes": NOT_REACHABLE,
    }.items():
        status, printed, errors = outcome(run(*line.split()))
        assert (status, printed) == (1, "") and errors.startswith(f"error: {error}"), line


def test_discovery_tells_what_is_wrong_and_takes_the_first_daemon_that_answers(idle_daemon, tmp_path):
    def status():
        return json.loads(idle_daemon.run("status", "--json", cwd=tmp_path).stdout)

    app_dir = idle_daemon.home / ".config/Tarnvel Voice"
    write_control_file(idle_daemon.data_dir, idle_daemon.bind, version="1")
    assert status()["reason"] == NOT_REACHABLE
    write_control_file(idle_daemon.data_dir, idle_daemon.bind)
    assert status()["reason"] == STALE
    write_control_file(app_dir, idle_daemon.bind, version=2)
    assert "uses a newer format" in status()["reason"]

    with ScriptedApi() as first, ScriptedApi() as last, socket.create_server(("127.0.0.1", 0)) as mute:
        first.answers["GET /settings/accounts"] = last.answers["GET /settings/accounts"] = []
        write_control_file(tmp_path / "chosen", first.bind, unknown="ignored")
        write_control_file(app_dir, f"127.0.0.1:{mute.getsockname()[1]}")
        write_control_file(idle_daemon.data_dir, last.bind)
        for chosen, found in (str(tmp_path / "chosen"), first), ("chosen", last):
            idle_daemon.env["TARNVEL_DATA_DIR"] = chosen
            assert status()["base_url"] == f"http://{found.bind}"


def test_the_token_goes_to_no_proxy_and_follows_no_redirect(idle_daemon, scripted_api):
    with ScriptedApi() as elsewhere:
        idle_daemon.env |= dict.fromkeys(("http_proxy", "all_proxy"), f"http://{elsewhere.bind}")
        scripted_api.answers["GET /logs"] = 302, b"", {"Location": f"http://{elsewhere.bind}/"}
        assert outcome(idle_daemon.run("log", "list")) == (1, "", "error: Tarnvel Voice returned 302 Found\n")
        assert not elsewhere.requests


def test_a_control_file_from_an_earlier_run_of_the_daemon_is_stale(daemon):
    write_control_file(daemon.data_dir, daemon.bind, "an earlier token")
    assert outcome(daemon.run("events")) == (1, "", f"error: {STALE}\n")


def test_after_a_crash_no_client_hands_the_token_to_whoever_takes_the_port(idle_daemon):
    daemon = idle_daemon.start()
    daemon.put("/settings/automation", {"enabled": True})
    control = daemon.data_dir / "control.json"
    until(control.exists, "the control file")
    assert json.loads(daemon.run("status", "--json").stdout)["running"]
    daemon.kill()
    gone = json.loads(control.read_text())["pid"]

    # Another user who listens on the freed port answers like a daemon that has nothing to hide. The file may also
    # name a process that has taken the dead one's id, or the stranger itself.
    with Listener("127.0.0.1", daemon.port, STRANGER) as stranger:
        for pid in 1, os.getppid(), gone, stranger.process.pid:
            write_control_file(daemon.data_dir, daemon.bind, daemon.token, pid)
            refused_everywhere(daemon, unconfirmed(daemon.bind, not_yours(daemon.port)))

        # The next start finds the port taken, and takes the file of a daemon that is gone with it.
        taken = daemon.run("serve", "--bind", daemon.bind)
        assert (taken.returncode, taken.stderr.splitlines()[-1]) == (
            1, f"error: binding API listener on {daemon.bind}: Address already in use")
        assert not control.exists()
    assert stranger.authorizations == []

    daemon.start()
    assert json.loads(control.read_text())["pid"] == daemon.process.pid
    assert json.loads(daemon.run("status", "--json").stdout)["base_url"] == f"http://{daemon.bind}"


def test_only_a_listener_of_the_users_own_gets_the_token_whatever_the_file_says_of_it(idle_daemon):
    port = free_port()
    control = idle_daemon.data_dir / "control.json"

    def names(listener, token, pid=None, times=None, **members):
        write_control_file(idle_daemon.data_dir, f"127.0.0.1:{port}", token, pid or listener.process.pid, **members)
        os.utime(control, times)

    # As another user's process that has taken a crashed daemon's port and id: whenever the file was written, and
    # whatever it says of its writer's start, as an earlier release wrote it.
    with Listener("127.0.0.1", port, STRANGER) as stranger:
        for written in {"times": (0, 0)}, {}, {"started": {"boot_id": str(uuid.uuid4()), "ticks": 1}}:
            names(stranger, "a dead token", **written)
            refusal = unconfirmed(f"127.0.0.1:{port}", not_yours(port))
            for line in "status", "accounts", "call list", "events":
                status, printed, errors = outcome(idle_daemon.run(*line.split()))
                assert status == 1 and refusal in printed + errors, (written, line)
            with McpClient(idle_daemon) as mcp:
                assert mcp.call("list_accounts") == (True, refusal)
    assert stranger.authorizations == []

    # The user's own process is the user's, whatever its id and its start.
    with Listener("127.0.0.1", port) as own:
        names(own, "its token", pid=1, times=(0, 0))
        assert outcome(idle_daemon.run("accounts")) == (0, "No SIP accounts configured.\n", "")
        with McpClient(idle_daemon) as mcp:
            assert mcp.call("list_accounts") == (False, "[]")
    # For each of the two, the health check and the list.
    assert own.authorizations == ["Bearer its token"] * 4


def test_a_client_that_cannot_ask_the_kernel_who_listens_says_so_and_sends_nothing(idle_daemon, scripted_api):
    # A daemon of the user's own answers, but a sandbox's filter keeps the client from the kernel's table of sockets.
    scripted_api.answers["GET /settings/accounts"] = []
    refused_everywhere(idle_daemon, unconfirmed(scripted_api.bind,
                                                "cannot ask the kernel who listens: Operation not permitted"),
                       wrapper=NO_NETLINK)
    assert scripted_api.authorizations == []
    assert outcome(idle_daemon.run("accounts")) == (0, "No SIP accounts configured.\n", "")
    assert scripted_api.authorizations == ["Bearer token"] * 2


def test_a_daemon_in_another_network_namespace_is_reached_only_through_a_forwarder_of_the_users_own(idle_daemon):
    # As a container's published port reaches it.
    daemon = idle_daemon
    daemon.launch(wrapper=["unshare", "--net", "sh", "-c", '/usr/sbin/ip link set lo up && exec "$@"', "-"])
    daemon.expect_log("API serving")
    write_control_file(daemon.data_dir, daemon.bind, (daemon.data_dir / "daemon.token").read_text(), daemon.process.pid)
    namespace = f"/proc/{daemon.process.pid}/ns/net"
    assert outcome(daemon.run("status", "--json")) == (1, json.dumps(
        {"reason": STALE, "running": False}, ensure_ascii=False, separators=(",", ":")) + "\n", "")

    with Forwarder(daemon.port, namespace, STRANGER):
        refused_everywhere(daemon, unconfirmed(daemon.bind, not_yours(daemon.port)))
    with Forwarder(daemon.port, namespace, os.geteuid()):
        assert json.loads(daemon.run("status", "--json").stdout)["base_url"] == f"http://{daemon.bind}"
        assert outcome(daemon.run("accounts")) == (0, "No SIP accounts configured.\n", "")
        with McpClient(daemon) as mcp:
            assert mcp.call("list_accounts") == (False, "[]")


def test_no_step_of_the_wall_clock_makes_a_live_daemon_stale(idle_daemon):
    launched = time.time_ns()
    daemon = idle_daemon.start()
    daemon.put("/settings/automation", {"enabled": True})
    control = daemon.data_dir / "control.json"
    until(control.exists, "the control file")

    # A step forward after the file was written, as a resume or the first sync of the clock makes, looks like this;
    # the file as this release writes it, which is as an earlier one wrote it, without its writer's start, and as the
    # last one wrote it, with a start.
    written = control.read_text()
    stepped = launched - 2 * 10**9
    for started in None, {"boot_id": str(uuid.uuid4()), "ticks": 1}:
        earlier = json.loads(written) | ({"started": started} if started else {})
        control.write_text(json.dumps(earlier))
        os.utime(control, ns=(stepped, stepped))
        assert json.loads(daemon.run("status", "--json").stdout)["base_url"] == f"http://{daemon.bind}", started
        assert outcome(daemon.run("accounts")) == (0, "No SIP accounts configured.\n", ""), started
    assert daemon.run("serve", "--bind", f"127.0.0.1:{free_port()}").returncode == 1
    assert control.stat().st_mtime_ns == stepped
    assert json.loads(daemon.run("status", "--json").stdout)["running"]


@pytest.mark.parametrize("bind, stranger_at", [
    ("127.0.0.1", "::"),
    ("localhost", "127.0.0.2"),
    ("localhost", "::1"),
])
def test_a_stranger_at_another_address_of_the_port_hides_nothing(idle_daemon, bind, stranger_at):
    idle_daemon.bind = f"{bind}:{idle_daemon.port}"
    with Listener(stranger_at, idle_daemon.port, STRANGER) as stranger:
        daemon = idle_daemon.start()
        daemon.put("/settings/automation", {"enabled": True})
        until((daemon.data_dir / "control.json").exists, "the control file")
        assert json.loads(daemon.run("status", "--json").stdout)["base_url"] == f"http://{daemon.bind}"
        assert outcome(daemon.run("call", "list")) == (0, "No calls in progress.\n", "")
        with McpClient(daemon) as mcp:
            assert mcp.call("list_accounts") == (False, "[]")
    assert stranger.authorizations == []


def test_a_daemon_in_a_pid_namespace_of_its_own_is_found(idle_daemon):
    # As a sandbox starts it: its id in the file is one of its namespace's, which means another process here, or none.
    nested = "sh -c '\"$@\"; exit $?' sh \"$@\"; exit $?"
    daemon = idle_daemon.start(wrapper=["unshare", "--pid", "--fork", "--kill-child", "sh", "-c", nested, "sh"])
    daemon.put("/settings/automation", {"enabled": True})
    control = daemon.data_dir / "control.json"
    until(control.exists, "the control file")
    assert json.loads(control.read_text())["pid"] != daemon.process.pid
    assert json.loads(daemon.run("status", "--json").stdout)["base_url"] == f"http://{daemon.bind}"
    with McpClient(daemon) as mcp:
        assert mcp.call("list_accounts") == (False, "[]")
    daemon.kill()


def test_answers_of_another_shape_are_read_leniently(idle_daemon, scripted_api):
    for line, request, answer, printed in [
        ("accounts", "GET /settings/accounts", [7, {"display_name": "", "state": "registered"}],
         "  ○ (unnamed) (unknown)  ?\n  ●  (registered)  ?"),
        ("call list", "GET /calls/live", {"id": "c"}, "No calls in progress."),
        ("call list", "GET /calls/live", [{"direction": "inbound", "party": "\x1b[2J\nx"}],
         "  ← \\u{1b}[2J\\nx  [?]  ?"),
        ("call list --json", "GET /calls/live", [{"b": "\x7f", "a": {"d": 1, "c": 2}}],
         '[{"a":{"c":2,"d":1},"b":"\x7f"}]'),
        ("call history", "GET /calls", {"items": [], "next_before": "t"}, "No calls in history."),
        # A caller's name can neither give the terminal a command nor turn round what follows it.
        ("call history", "GET /calls", {"items": [{"party": "\x9b2J\u202eevil\u2069\u2066"}]},
         "  → \\u{9b}2J\\u{202e}evil\\u{2069}\\u{2066}  ?    ?"),
        ("call history --json", "GET /calls", {"items": [{"party": "\x85\x9b2J\u202a\u202eé\u2069"}]},
         '{"items":[{"party":"\\u0085\\u009b2J\\u202a\\u202eé\\u2069"}]}'),
        ("call hangup a/b", "POST /calls/a%2Fb/hangup", b" \n", "ok"),
        ("call mute c --off", "POST /calls/c/mute", b"", "unmuted"),
        ("call clear-history", "DELETE /calls", {"calls": -1, "recording_files_failed": 2},
         "cleared 0 call(s); 2 recording file(s) could not be removed"),
        ("recording delete c", "DELETE /calls/c/recording", b"<html>", "no recording to delete"),
        ("recording summary", "GET /recordings/summary", {"total_bytes": 1023}, "0 recording(s), 1023 B on disk"),
        ("recording summary", "GET /recordings/summary", {"total_bytes": 2**30 - 1},
         "0 recording(s), 1024.0 MB on disk"),
        ("recording share c --visibility restricted", "POST /calls/c/share", [], "shared (restricted): "),
        ("log list", "GET /logs", {"entries": [None]}, "    [?]  "),
    ]:
        scripted_api.answers[request] = answer
        assert outcome(idle_daemon.run(*line.split())) == (0, printed + "\n", ""), line


def test_an_empty_account_never_clears_the_whole_log(idle_daemon, scripted_api):
    idle_daemon.run("log", "clear", "--account", "")
    idle_daemon.run("log", "list", "--account", "", "--limit", "0")
    assert scripted_api.requests == ["DELETE /logs?account_id=", "GET /logs?limit=0&order=desc"]


def test_touch_tones_go_one_at_a_time_with_a_pause_between_them(idle_daemon, scripted_api):
    scripted_api.answers["POST /calls/c/dtmf"] = b""
    started = time.monotonic()
    assert outcome(idle_daemon.run("call", "dtmf", "c", "12 3#")) == (0, "sent 4 digit(s)\n", "")
    assert time.monotonic() - started >= 3 * 0.12
    assert scripted_api.requests == [f'POST /calls/c/dtmf {{"digit":"{digit}"}}' for digit in "123#"]

def test_a_download_that_breaks_off_leaves_the_old_file_alone(idle_daemon, scripted_api, tmp_path):
    (tmp_path / "c.wav").write_text("old")
    scripted_api.answers["GET /calls/c/recording"] = 200, b"RIFF", {"Content-Length": 1000}
    status, _, errors = outcome(idle_daemon.run("recording", "download", "c", cwd=tmp_path))
    assert status == 1 and errors.startswith("error: downloading the recording: ")
    assert (tmp_path / "c.wav").read_text() == "old"


def test_events_skips_what_is_not_json_and_reports_a_broken_stream(idle_daemon, scripted_api):
    stream = event_stream(b"{", b"[" * 100_000, 7, {"kind": "k", "to": 1, "from": "x"}, {"kind": "k", "entity": "e"})
    scripted_api.answers["GET /events"] = stream + b"data: {}"
    assert outcome(idle_daemon.run("events")) == (0, "event\nk\nk  e\n", "")
    scripted_api.answers["GET /events"] = 200, stream, {"Content-Length": len(stream) + 1}
    status, printed, errors = outcome(idle_daemon.run("events"))
    assert (status, printed) == (1, "event\nk\nk  e\n") and errors.startswith("error: reading the event stream: ")


@pytest.mark.parametrize("ending, printed", [
    ([], ""),
    ([{"state": "ended", "error": "unshown"}], "ended\n"),
    ([{"state": "ended", "reason": "Missed", "error": "why"}, {"state": "active"}], "ended (Missed): why\n"),
])
def test_waiting_for_a_call_whose_end_is_unclear_exits_1(idle_daemon, scripted_api, ending, printed):
    events = [{"id": "other", "state": "ended"}, {"kind": "call_answered"}, {"state": "ringing"}, *ending]
    scripted_api.answers |= {
        "GET /settings/accounts": [{"id": "a", "state": "registered"}],
        "GET /events": event_stream(*({"kind": "call_state_changed", "id": "c"} | event for event in events)),
        "POST /calls/dial": {"id": "c"},
    }
    assert outcome(idle_daemon.run("call", "12", "--wait")) == (1, "ringing\n" + printed, "Calling 12 — call c\n")
    assert scripted_api.requests[1:] == ["GET /events", 'POST /calls/dial {"account_id":"a","to":"12"}']


@pytest.mark.parametrize("command, step", [("status", "writing to standard output"), ("mcp", "writing MCP message")])
def test_a_reader_that_has_gone_is_an_error_and_no_signal(idle_daemon, command, step):
    read_end, write_end = os.pipe()
    os.close(read_end)
    client = start_client(idle_daemon, command, stdout=write_end)
    os.close(write_end)
    _, errors = client.communicate(b'{"id":1,"method":"ping"}\n', PATIENCE)
    assert (client.returncode, errors.decode()) == (1, f"error: {step}: Broken pipe\n")


def test_closed_standard_descriptors_are_taken_by_no_file(idle_daemon):
    idle_daemon.start(wrapper=["sh", "-c", 'exec "$@" <&- >&-', "sh"])
    assert [os.readlink(f"/proc/{idle_daemon.process.pid}/fd/{n}") for n in (0, 1)] == ["/dev/null"] * 2
