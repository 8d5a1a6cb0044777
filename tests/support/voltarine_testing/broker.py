"""The broker side of the end-to-end benchmark: building a backlog on the
durable subscription with voltarine_stomp_send, and removing the benchmark's
durable subscription at the end so that the shared broker stops keeping
messages for it.
"""
import os
import socket
import ssl
import subprocess
import time

from voltarine_testing.harness import env

TOPIC = "/topic/bmrsTopic"


def _broker():
    return env("VOLTARINE_BROKER_HOST") or "localhost", int(env("VOLTARINE_BROKER_PORT") or "61613")


def publish_backlog(files_by_flow, messages, expires_in=600, chunk=200):
    """Publishes `messages` persistent messages to the BMRS topic: the flows take
    turns in chunks of about `chunk` messages, each chunk one run of
    voltarine_stomp_send (the `type` header is per run) over the flow's files.
    Each message expires after `expires_in` seconds, so that the broker drops
    them for durable subscribers that never come back (the topic is shared).
    Returns (messages sent, rows sent per flow, seconds taken)."""
    host, port = _broker()
    expires = int((time.time() + expires_in) * 1000)
    rows = {flow: 0 for flow in files_by_flow}
    sent = 0
    flows = list(files_by_flow)
    start = time.monotonic()
    turn = 0
    while sent < messages:
        flow = flows[turn % len(flows)]
        turn += 1
        files = files_by_flow[flow]
        left = messages - sent
        repeat = max(1, min(chunk, left) // len(files))
        if repeat * len(files) > left:  # the tail: fewer files, once each
            files, repeat = files[:left], 1
        args = [env("VOLTARINE_STOMP_SEND"), "--host", host, "--port", str(port),
                "--key", env("VOLTARINE_BROKER_KEY"), "--destination", TOPIC,
                "--header", f"type:{flow}", "--header", f"expires:{expires}", "--persistent",
                "--repeat", str(repeat)] + [path for path, _, _ in files]
        out = subprocess.run(args, env=dict(os.environ, SSL_CERT_FILE=env("VOLTARINE_TEST_CA")),
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"publishing failed: {out.stdout}{out.stderr}")
        sent += repeat * len(files)
        rows[flow] += repeat * sum(r for _, r, _ in files)
    return sent, rows, time.monotonic() - start


def _frame(command, headers, body=""):
    head = "".join(f"{k}:{v}\n" for k, v in headers.items())
    return f"{command}\n{head}\n{body}\0".encode()


def _read_frame(sock, buffer):
    while b"\0" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("the broker closed the connection")
        buffer += chunk
    frame, _, rest = buffer.partition(b"\0")
    return frame.lstrip(b"\r\n").decode("utf-8", "replace"), rest


def remove_durable_subscription(client_id):
    """Removes the durable subscription the program made with `client_id` (it
    names both the connection and the subscription). The program must be
    stopped. Returns None, or the broker's error text."""
    host, port = _broker()
    key = env("VOLTARINE_BROKER_KEY")
    context = ssl.create_default_context(cafile=env("VOLTARINE_TEST_CA"))
    with socket.create_connection((host, port), timeout=20) as raw:
        with context.wrap_socket(raw, server_hostname=host) as sock:
            sock.sendall(_frame("CONNECT", {"accept-version": "1.2", "host": host, "login": key,
                                            "passcode": key, "client-id": client_id}))
            frame, buffer = _read_frame(sock, b"")
            if not frame.startswith("CONNECTED"):
                return frame
            sock.sendall(_frame("UNSUBSCRIBE", {"id": client_id,
                                                "activemq.subscriptionName": client_id,
                                                "receipt": "removed"}))
            frame, buffer = _read_frame(sock, buffer)
            if not frame.startswith("RECEIPT"):
                return frame
            sock.sendall(_frame("DISCONNECT", {"receipt": "bye"}))
            _read_frame(sock, buffer)
    return None
