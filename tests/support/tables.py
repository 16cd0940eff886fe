"""Tables of requests to the local API and of their answers."""

import contextlib
import json

BAD_JSON = "Failed to parse the request body as JSON: "
BAD_SHAPE = "Failed to deserialize the JSON body into the target type: "
BAD_ID = "Invalid URL: UUID parsing failed: expected 32 hexadecimal digits, alone or in groups of 8-4-4-4-12"
NOT_JSON = "Expected request with `Content-Type: application/json`"


def check(daemon, table):
    """A row is the request, its body if it has one, the status and the answer.

    A text must start the answer; any other value is the whole of it, with its keys in order.
    """
    for request, *sent, status, body in table:
        answer = daemon.request(*request.split(), *sent)
        if isinstance(body, str):
            assert (answer.status, answer.text[:len(body)]) == (status, body), (request, sent, answer.text)
        else:
            assert answer.said == (status, json.dumps(body, separators=(",", ":"), ensure_ascii=False)), (request, sent)


def changes(daemon, *among):
    """The entities announced as changed, in order. Ends the daemon, so that no announcement is still on its way."""
    daemon.stop()
    daemon.events.wait_closed()
    entities = [event["entity"] for event in daemon.events.all() if event["kind"] == "data_changed"]
    return [entity for entity in entities if entity in among or not among]


@contextlib.contextmanager
def refusing(daemon, write, table):
    """Meanwhile every "INSERT", "UPDATE" or "DELETE" of a row of the table fails with "disk trouble"."""
    daemon.sql(f"CREATE TRIGGER refuse BEFORE {write} ON {table} BEGIN SELECT RAISE(ABORT, 'disk trouble'); END")
    yield
    daemon.sql("DROP TRIGGER refuse")


@contextlib.contextmanager
def unreadable(daemon, table):
    """Meanwhile the daemon finds "no such table"."""
    daemon.sql(f"ALTER TABLE {table} RENAME TO hidden_{table}")
    yield
    daemon.sql(f"ALTER TABLE hidden_{table} RENAME TO {table}")
