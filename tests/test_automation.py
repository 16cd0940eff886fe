"""The command line and the MCP server, driving the real daemon through real calls."""

import json

import pytest

from support.audio import tone
from support.client import McpClient, outcome, start_client
from support.line import Call, Line
from support.speech import speech
from support.waiting import PATIENCE, Inbox, until


@pytest.fixture
def ada(phone, platform):
    return platform.sign_in(phone)


@pytest.fixture
def line(phone, ada, peer, speech_settings):
    """Ada's, on a daemon that transcribes and that its clients can find."""
    phone.put("/settings/asr", speech_settings).json
    phone.put("/settings/automation", {"enabled": True}).json
    until((phone.data_dir / "control.json").exists, "the control file")
    line = Line(phone, peer)
    line.expect_state("registered")
    return line


def converse(call, far):
    call.active()
    # What is said while the model loads is lost.
    far.media.keep_saying(speech("low high ."))
    call.daemon.events.expect("transcript_final", call_id=call.id, text="low high")


def wait_uploaded(call):
    until(lambda: call.daemon.sql("SELECT 1 FROM artifacts WHERE call_id = ? AND synced_at NOT NULL", call.id),
          "the recording's upload")


def test_the_exit_status_tells_how_a_call_went(phone, line, peer):
    def wait_for(happens, *options):
        client = start_client(phone, "call", "100", "--wait", *options, text=True)
        call = Call(phone, phone.events.expect("outgoing_call")["id"])
        far = peer.incoming()
        far.respond(180)
        happens(call, far)
        printed, errors = client.communicate(timeout=PATIENCE)
        assert errors == ("" if options else f"Calling 100 — call {call.id}\n")
        return client.returncode, printed.splitlines()

    def talk(call, far):
        far.answer()
        call.active()
        far.hang_up()

    assert wait_for(talk) == (0, ["ringing", "active", "ended (hangup_remote)"])
    assert outcome(phone.run("call", "1", "--wait")) == (
        1, "", "error: Tarnvel Voice returned 400 Bad Request: phone number must have 2-15 digits\n")
    for answer, reason, expected in (486, "rejected_remote", 2), (503, "failed", 3), (480, "missed", 4):
        status, (_, end) = wait_for(lambda _, far: far.respond(answer))
        assert status == expected and end.startswith(f"ended ({reason}): ") and str(answer) in end
    status, printed = wait_for(lambda call, _: call.hang_up(), "--json")
    assert (status, [json.loads(event).get("reason") for event in printed]) == (4, [None, "cancelled_local"])


def test_every_command_on_a_day_of_calls(phone, ada, line, peer, tmp_path):
    def run(command):
        status, printed, errors = outcome(phone.run(*command.split(), cwd=tmp_path))
        assert (status, errors) == (0, ""), command
        return printed.removesuffix("\n")

    follower = start_client(phone, "events")
    followed = Inbox.of_lines(follower.stdout)
    until(lambda: phone.put("/settings/recording", {"enabled": True}) and followed.all(), "the follower to attach")
    assert run("accounts") == f"  ● alice (registered)  {line.id}"
    assert run("status") == f"Tarnvel Voice is running (http://{phone.bind}).\n  ● alice (registered)  {line.id}"

    far = peer.dial("alice")
    refused = line.incoming()
    followed.take(lambda event: event == f"incoming_call  {peer.uri()}", "the call")
    assert run("call list") == f"  ← {peer.uri()}  [ringing]  {refused.id}"
    assert run(f"call reject {refused.id}") == "rejected"
    far.invite.response(486)

    far = peer.dial("alice")
    answered = line.incoming()
    assert run(f"call answer {answered.id}") == "answered"
    far.connected().media.expect_silence(0.1)
    far.hang_up()
    answered.recording()

    placed = Call(phone, run(f"call {peer.uri()} --account {line.id}"))
    far = peer.incoming().answer()
    converse(placed, far)
    assert run(f"call dtmf {placed.id} 11#") == "sent 3 digit(s)"
    far.media.expect_keys("11#")
    assert (run(f"call mute {placed.id}"), run(f"call mute {placed.id} --off")) == ("muted", "unmuted")
    assert (run(f"call hangup {placed.id}"), run(f"call hangup {placed.id}")) == ("hung up", "no-op")
    assert "[remote] low high" in run(f"call transcript {placed.id}").split("\n")

    newest, _, hint = run("call history --limit 1").split("\n")
    assert newest == f"  → {peer.uri()}  answered  {placed.ended('hangup_local')['end_at']}  {placed.id}"
    rest = json.loads(run(hint.removeprefix("More — next page: ") + " --json"))
    assert [row["id"] for row in rest["items"]] == [answered.id, refused.id]

    wav = phone.get(f"/calls/{placed.id}/recording").body
    assert run(f"recording download {placed.id}") == f"saved {placed.id}.wav ({len(wav)} bytes)"
    assert (tmp_path / f"{placed.id}.wav").read_bytes() == wav
    wait_uploaded(placed)
    shared = run(f"recording share {placed.id} --visibility restricted --invite a@example.test --plays them")
    (share,) = ada.shares.values()
    assert shared == f"shared (restricted): {share['shareUrl']}"
    assert (share["invitedEmails"], share["defaultMuteLocal"]) == (["a@example.test"], True)
    assert run(f"recording unshare {placed.id}") == "stopped sharing" and not ada.shares
    count, folder = run("recording summary").split("\n")
    assert count.startswith("2 recording(s), ") and folder == f"  {phone.data_dir}/recordings"
    assert run(f"recording delete {placed.id}") == "deleted recording"
    assert run("recording clear") == "deleted 1 recording(s)"

    status, _, errors = outcome(phone.run("log", "clear", "--account", ""))
    assert status == 1 and errors.startswith("error: Tarnvel Voice returned 400 Bad Request: ")
    entries = phone.get(f"/logs?order=desc&account_id={line.id}").json["entries"]
    assert run(f"log list --account {line.id} --limit 1") == "  {at}  [{level}]  {summary}".format(**entries[0])
    assert run(f"log clear --account {line.id}") == f"cleared {len(entries)} log entries"
    assert run(f"log list --account {line.id}") == "No logs."
    assert run("call clear-history") == "cleared 3 call(s) from history"

    phone.stop()
    assert follower.wait(PATIENCE) == 0


def test_an_assistant_uses_every_tool_on_one_call(phone, ada, line, peer, sound_card):
    with McpClient(phone) as mcp:
        mcp.request("initialize")
        unused = {tool["name"] for tool in mcp.request("tools/list")["tools"]}

        def use(tool, **arguments):
            unused.discard(tool)
            failed, text = mcp.call(tool, **arguments)
            assert not failed, text
            return json.loads(text) if text[0] in "[{" else text

        assert [(account["id"], account["state"]) for account in use("list_accounts")] == [(line.id, "registered")]
        this = use("place_call", to=peer.uri())
        call, far = Call(phone, this["call_id"]), peer.incoming().answer()
        converse(call, far)
        assert [(live["id"], live["state"]) for live in use("list_live_calls")] == [(call.id, "active")]
        assert use("send_dtmf", **this, digits="1 1 *") == "sent 3 digit(s)"
        far.media.expect_keys("11*")
        sound_card.keep_saying(tone(450))
        far.media.expect_tone(450)
        assert use("mute_call", **this, muted=True) == "mute: muted"
        far.media.expect_silence()
        assert use("hangup_call", **this) == "hangup: hung up"

        assert use("list_live_calls", account_id=line.id) == []
        assert [row["id"] for row in use("list_history", limit=5)["items"]] == [call.id]
        assert ("remote", "low high") in [(said["channel"], said["text"]) for said in use("get_transcript", **this)]
        wait_uploaded(call)
        shared = use("share_recording", **this, visibility="public", confirm_public=True, identity="hidden")
        (share,) = ada.shares.values()
        assert (share["visibility"], share["partyMasking"]) == ("public", "full")
        assert shared["share_url"] == share["shareUrl"]
        assert use("revoke_recording_share", **this) == "stopped sharing" and not ada.shares
        assert not unused
