#!/usr/bin/python3
"""A subscriber for the message server's tests, built on python3-websockets.

Modes (one line of output per event, flushed at once):
  http URL [--header 'Name: value']...
      one plain HTTP GET; prints "STATUS <code>" then the body.
  ws URL [--origin O] [--header 'Name: value']... [--count N] [--until-quiet SECONDS]
     [--send TEXT] [--send-size BYTES] [--hold SECONDS] [--timeout SECONDS]
      connects ("OPEN", or "REFUSED <status>"), optionally sends a text
      message (given, or of BYTES letters), receives N messages ("MSG <unix ns> <payload>", or "ENDED <reason>"
      when the server ends the connection first), or with --until-quiet every
      message until none comes for that long ("QUIET"), optionally
      waits, then sends a close frame and prints "CLOSED".
  stall URL [--rcvbuf BYTES] [--count N] [--hold SECONDS]
      a subscriber that stops reading: a raw socket with a small receive
      buffer makes the upgrade by hand ("OPEN"), reads N messages ("MSG <unix
      ns> <payload>"), prints "STALLED <receive buffer bytes>" and then reads
      nothing more (answers no ping) for SECONDS, and exits without closing.
"""
import base64
import os
import socket
import argparse
import asyncio
import http.client
import sys
import time
import urllib.parse

import websockets


def say(line):
    print(line, flush=True)


def plain_http(url, headers):
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=10)
    target = u.path or "/"
    if u.query:
        target += "?" + u.query
    hdrs = {}
    for h in headers:
        name, _, value = h.partition(":")
        hdrs[name.strip()] = value.strip()
    conn.request("GET", target, headers=hdrs)
    res = conn.getresponse()
    say("STATUS %d" % res.status)
    sys.stdout.write(res.read().decode("utf-8", "replace"))
    sys.stdout.flush()


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError("connection closed")
        data += chunk
    return data


def read_message(sock):
    """One whole text message (its frames joined); control frames are skipped."""
    parts = []
    while True:
        b0, b1 = read_exactly(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = int.from_bytes(read_exactly(sock, 2), "big")
        elif n == 127:
            n = int.from_bytes(read_exactly(sock, 8), "big")
        payload = read_exactly(sock, n)
        opcode = b0 & 0x0F
        if opcode >= 0x8:
            continue
        parts.append(payload)
        if b0 & 0x80:
            return b"".join(parts).decode("utf-8", "replace")


def stall(args):
    u = urllib.parse.urlsplit(args.url)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, args.rcvbuf)
    sock.connect((u.hostname, u.port))
    key = base64.b64encode(os.urandom(16)).decode()
    target = (u.path or "/") + ("?" + u.query if u.query else "")
    sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (target, u.hostname, u.port, key)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += read_exactly(sock, 1)
    status = int(head.split(b" ", 2)[1])
    if status != 101:
        say("REFUSED %d" % status)
        return
    say("OPEN")
    for _ in range(args.count):
        say("MSG %d %s" % (time.time_ns(), read_message(sock)))
    say("STALLED %d" % sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF))
    time.sleep(args.hold)
    os._exit(0)  # no close frame, no orderly shutdown: a subscriber that went away


async def subscriber(args):
    headers = {}
    for h in args.header:
        name, _, value = h.partition(":")
        headers[name.strip()] = value.strip()
    try:
        ws = await websockets.connect(args.url, origin=args.origin, close_timeout=3, extra_headers=headers,
                                      open_timeout=args.timeout, ping_interval=None, max_size=None)
    except websockets.exceptions.InvalidStatusCode as e:
        say("REFUSED %d" % e.status_code)
        return
    except OSError as e:
        say("UNREACHABLE %s" % e)
        return
    say("OPEN")
    if args.send is not None:
        await ws.send(args.send)
    if args.send_size:
        await ws.send("x" * args.send_size)
    for _ in range(args.count):
        try:
            payload = await asyncio.wait_for(ws.recv(), timeout=args.timeout)
        except websockets.exceptions.ConnectionClosed as e:
            say("ENDED %s" % e)
            return
        say("MSG %d %s" % (time.time_ns(), payload))
    if args.until_quiet:
        while True:
            try:
                payload = await asyncio.wait_for(ws.recv(), timeout=args.until_quiet)
            except asyncio.TimeoutError:
                say("QUIET")
                break
            except websockets.exceptions.ConnectionClosed as e:
                say("ENDED %s" % e)
                return
            say("MSG %d %s" % (time.time_ns(), payload))
    if args.hold:
        await asyncio.sleep(args.hold)
    await ws.close()
    say("CLOSED")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["http", "ws", "stall"])
    p.add_argument("url")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--origin")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--send")
    p.add_argument("--send-size", type=int, default=0)
    p.add_argument("--hold", type=float, default=0)
    p.add_argument("--timeout", type=float, default=20)
    p.add_argument("--until-quiet", type=float, default=0)
    p.add_argument("--rcvbuf", type=int, default=4096)
    args = p.parse_args()
    if args.mode == "http":
        plain_http(args.url, args.header)
    elif args.mode == "stall":
        stall(args)
    else:
        asyncio.run(subscriber(args))


if __name__ == "__main__":
    main()
