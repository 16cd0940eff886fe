"""Another local process that crowds the daemon's API without its token: with connections that send nothing, or
with bodies that nobody asked for. It holds its connections until it is killed."""

import contextlib
import socket
import sys
import threading

BODY = 2 << 20


def crowd(port, kind, count):
    from .program import Program

    program = Program(sys.executable, __file__, port, kind, count)
    program.expect_log("crowding")
    return program


def send_body(connection, port):
    head = f"PUT /settings/audio HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
    with contextlib.suppress(OSError):
        connection.sendall(f"{head}Content-Length: {BODY}\r\n\r\n".encode() + b" " * BODY)


if __name__ == "__main__":
    port, kind, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    held = [socket.create_connection(("127.0.0.1", port)) for _ in range(count)]
    senders = [threading.Thread(target=send_body, args=(connection, port)) for connection in held if kind == "bodies"]
    for sender in senders:
        sender.start()
    print("crowding", flush=True)
    for sender in senders:
        sender.join()
    print("sent", flush=True)
    threading.Event().wait()
