"""The campaign's own look at the program's durable subscription on the broker.

The program subscribes to the BMRS topic with its client id as connection id,
subscription id and durable subscription name, with client-individual
acknowledgement (src/bmrs/bmrs_connection.cpp). With the same headers, and
while the program is stopped, a plain STOMP client can take the program's
place:

  ensure_subscription  creates the durable subscription before the program
                       first runs, so that every message published from then
                       on is kept for it (no warm-up message needed);
  held_messages        lists what the broker still holds for it: every
                       MESSAGE frame delivered within a quiet period, never
                       acknowledged, so the broker keeps them all.

Raw STOMP 1.2 over TLS with Python's ssl module; no heart-beats (the sessions
are short). A frame's body runs to its content-length, else to the first NUL.
"""
import re
import socket
import ssl
import time

from voltarine_testing.harness import env

TOPIC = "/topic/bmrsTopic"
HELD_LISTED = 20000  # at most this many held messages are listed (none is acknowledged)


def _broker():
    return env("VOLTARINE_BROKER_HOST") or "localhost", int(env("VOLTARINE_BROKER_PORT") or "61613")


_ESCAPES = {"\\\\": "\\", "\\c": ":", "\\n": "\n", "\\r": "\r"}


def _unescape(text):
    """A header name or value as sent (STOMP 1.2 escapes \\, :, LF and CR)."""
    return re.sub(r"\\[\\cnr]", lambda m: _ESCAPES[m.group(0)], text)


def _encode(command, headers):
    head = "".join(f"{k}:{v}\n" for k, v in headers.items())
    return f"{command}\n{head}\n\0".encode()


class _Session:
    """One STOMP connection with the given client id."""

    def __init__(self, client_id, timeout=20):
        host, port = _broker()
        key = env("VOLTARINE_BROKER_KEY")
        context = ssl.create_default_context(cafile=env("VOLTARINE_TEST_CA"))
        raw = socket.create_connection((host, port), timeout=timeout)
        self.sock = context.wrap_socket(raw, server_hostname=host)
        self.buffer = b""
        self.send("CONNECT", {"accept-version": "1.2", "host": host, "login": key, "passcode": key,
                              "client-id": client_id})
        command, headers, _ = self.read(timeout)
        if command != "CONNECTED":
            self.sock.close()
            raise RuntimeError(f"the broker refused the connection: {command} {headers}")

    def send(self, command, headers):
        self.sock.sendall(_encode(command, headers))

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        self.sock.settimeout(left)
        chunk = self.sock.recv(1 << 20)
        if not chunk:
            raise ConnectionError("the broker closed the connection")
        self.buffer += chunk

    def read(self, timeout):
        """The next frame as (command, headers, body bytes); TimeoutError when
        none came within timeout seconds."""
        deadline = time.monotonic() + timeout
        while True:
            self.buffer = self.buffer.lstrip(b"\r\n")  # heart-beats
            end = self.buffer.find(b"\n\n")
            if end >= 0:
                break
            self._fill(deadline)
        lines = self.buffer[:end].decode("utf-8", "replace").split("\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.rstrip("\r").partition(":")
            headers.setdefault(_unescape(name), _unescape(value))
        start = end + 2
        if "content-length" in headers:
            stop = start + int(headers["content-length"])
            while len(self.buffer) < stop + 1:
                self._fill(deadline)
        else:
            while (stop := self.buffer.find(b"\0", start)) < 0:
                self._fill(deadline)
        body = self.buffer[start:stop]
        self.buffer = self.buffer[stop + 1:]
        return lines[0].rstrip("\r"), headers, body

    def subscribe(self, client_id, prefetch=None):
        headers = {"destination": TOPIC, "ack": "client-individual", "id": client_id,
                   "activemq.subscriptionName": client_id}
        if prefetch:  # how many unacknowledged messages the broker sends ahead
            headers["activemq.prefetchSize"] = str(prefetch)
        self.send("SUBSCRIBE", headers)

    def close(self):
        try:
            self.send("DISCONNECT", {"receipt": "bye"})
            deadline = time.monotonic() + 5
            while self.read(max(0.1, deadline - time.monotonic()))[0] != "RECEIPT":
                pass  # messages still in flight: never acknowledged, the broker keeps them
        except (OSError, TimeoutError, ConnectionError):
            pass
        finally:
            self.sock.close()


def _session(client_id, patience=15):
    """A session with the client id; the broker may still hold a connection
    of the program with that id for a moment after the program ended."""
    deadline = time.monotonic() + patience
    while True:
        try:
            return _Session(client_id)
        except (OSError, RuntimeError, TimeoutError, ConnectionError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def ensure_subscription(client_id):
    session = _session(client_id)
    session.subscribe(client_id)
    session.close()


def held_messages(client_id, quiet=5.0, bound=60.0):
    """What the broker still holds for the program's durable subscription: a
    list of (message-id, headers, body) delivered until `quiet` seconds pass
    without a frame (at most `bound` seconds). None of them is acknowledged."""
    session = _session(client_id)
    out = []
    try:
        session.subscribe(client_id, prefetch=HELD_LISTED)
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            try:
                command, headers, body = session.read(min(quiet, deadline - time.monotonic()))
            except TimeoutError:
                break
            if command == "MESSAGE":
                out.append((headers.get("message-id", ""), headers, body))
            elif command == "ERROR":
                raise RuntimeError(f"the broker sent an error: {headers} {body[:200]!r}")
    finally:
        session.close()
    return out
