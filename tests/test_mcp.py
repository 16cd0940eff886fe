"""The MCP server's protocol, and what its tools refuse."""

import os

from support.client import McpClient, outcome, start_client, write_control_file
from support.waiting import PATIENCE

PARSE_ERROR = '{"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"}'


def test_every_request_gets_one_reply_and_no_line_ends_the_server(idle_daemon):
    exchange = [
        ('{"jsonrpc":"2.0","id":1,"method":"ping"}\r', '{"id":1,"jsonrpc":"2.0","result":{}}'),
        ("{", PARSE_ERROR),
        ("[" * 1_000_000, PARSE_ERROR),
        ('{"id":1,"method":"ping","params":' + '{"a":' * 100_000 + "1" + "}" * 100_001, PARSE_ERROR),
        ('{"id":1,"method":"ping"}\0', PARSE_ERROR),
        # Bytes that are not UTF-8, such as surrogateescape makes of "\udcff", are no JSON.
        ('{"id":5,"method":"tools/call","params":{"name":"x","arguments":{"a":"\udcff"}}}', PARSE_ERROR),
        ("\udcff", PARSE_ERROR),
        (" \t", None),
        ('{"method":"ping"}', None),
        ('{"id":2,"method":"notifications/cancelled"}', None),
        ('{"id":3,"result":{}}', None),
        ('[{"id":4,"method":"ping"}]', None),
        ('{"id":"x","method":"Ping"}',
         '{"error":{"code":-32601,"message":"method not found: Ping"},"id":"x","jsonrpc":"2.0"}'),
        ('{"id":null,"method":"ping"}', '{"id":null,"jsonrpc":"2.0","result":{}}'),
        ('{"id":{"b":1,"a":"é"},"method":"ping"}', '{"id":{"a":"é","b":1},"jsonrpc":"2.0","result":{}}'),
    ]
    served = idle_daemon.run("mcp", input="\n".join(line for line, _ in exchange), errors="surrogateescape")
    assert outcome(served) == (0, "".join(reply + "\n" for _, reply in exchange if reply), "")


def test_a_line_that_is_not_utf8_is_malformed_and_only_a_failed_read_ends_the_server(idle_daemon, tmp_path):
    ping = b'{"jsonrpc":"2.0","id":1,"method":"ping"}\n'
    call = b'{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"place_call","arguments":{"to":"1\xff"}}}\n'
    server = start_client(idle_daemon, "mcp")
    printed, errors = server.communicate(ping + call + ping, PATIENCE)
    pong = b'{"id":1,"jsonrpc":"2.0","result":{}}\n'
    assert (server.returncode, printed, errors) == (0, pong + PARSE_ERROR.encode() + b"\n" + pong, b"")

    unreadable = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        server = start_client(idle_daemon, "mcp", stdin=unreadable)
        printed, errors = server.communicate(timeout=PATIENCE)
    finally:
        os.close(unreadable)
    assert (server.returncode, printed) == (1, b"") and errors.startswith(b"error: reading MCP stdin: ")


def test_initialize_agrees_on_a_version_and_every_announced_tool_exists(idle_daemon, scripted_api):
    with McpClient(idle_daemon) as mcp:
        for proposed, agreed in ("2024-11-05", "2024-11-05"), (5, "2025-06-18"):
            assert mcp.request("initialize", {"protocolVersion": proposed})["protocolVersion"] == agreed
        tools = mcp.request("tools/list")["tools"]
        assert len(tools) == 10
        for tool in tools:
            schema = tool["inputSchema"]
            required = schema.get("required", [])
            assert set(required) <= schema["properties"].keys()
            not_found = "Tarnvel Voice returned 404 Not Found"
            expected = f"missing required argument '{required[0]}'" if required else not_found
            assert mcp.call(tool["name"]) == (True, expected)


def test_each_tool_call_looks_for_the_daemon_afresh(daemon):
    with McpClient(daemon) as mcp:
        failed, text = mcp.call("nothing")
        assert failed and text.startswith("Tarnvel Voice isn't reachable.")
        write_control_file(daemon.data_dir, daemon.bind, daemon.token, daemon.process.pid)
        assert mcp.call("nothing") == (True, "unknown tool: nothing")


def test_a_share_that_may_expose_more_than_was_meant_is_not_sent(idle_daemon, scripted_api):
    with McpClient(idle_daemon) as mcp:
        for arguments, error in [
            ({"visibility": "public"}, "refusing to make this recording public"),
            ({"visibility": "public", "confirm_public": "true"}, "refusing to make this recording public"),
            ({"audio": False}, "audio must be 'show' or 'hide', got 'false'"),
            ({"plays": ["you"]}, "plays must be 'both', 'you', or 'them', got '[\"you\"]'"),
            ({"expires_at": 1700000000}, "expires_at must be "),
        ]:
            failed, text = mcp.call("share_recording", **{"call_id": "c", "visibility": "restricted"} | arguments)
            assert failed and text.startswith(error)
    assert not scripted_api.requests


def test_mistyped_arguments_and_broken_answers(idle_daemon, scripted_api):
    scripted_api.answers |= {"GET /calls": {"b": [], "a": 1}, "POST /calls/c/share": b"<html>"}
    with McpClient(idle_daemon) as mcp:
        assert mcp.call("mute_call", call_id="c", muted="true") == (True, "missing required boolean argument 'muted'")
        assert mcp.call("list_history", limit="20", account_id=5, before="a+b") == (False, '{\n  "a": 1,\n  "b": []\n}')
        assert mcp.call("share_recording", call_id="c", visibility="restricted", expires_at=None) == (False, "{}")
        assert mcp.call("send_dtmf", call_id="c", digits=" ") == (False, "sent 0 digit(s)")
        assert mcp.call("send_dtmf", call_id="c", digits="\u00a0é1") == (
            True, "sending digit 'é': Tarnvel Voice returned 404 Not Found")
    assert scripted_api.requests == [
        "GET /calls?before=a%2Bb",
        'POST /calls/c/share {"visibility":"restricted"}',
        'POST /calls/c/dtmf {"digit":"é"}',
    ]
