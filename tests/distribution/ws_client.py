#!/usr/bin/python3
"""A subscriber for the message server's tests, built on python3-websockets.

Modes (one line of output per event, flushed at once):
  http URL [--header 'Name: value']...
      one plain HTTP GET; prints "STATUS <code>" then the body.
  ws URL [--origin O] [--count N] [--send TEXT] [--send-size BYTES] [--hold SECONDS]
     [--timeout SECONDS]
      connects ("OPEN", or "REFUSED <status>"), optionally sends a text
      message (given, or of BYTES letters), receives N messages ("MSG <unix ns> <payload>", or "ENDED <reason>"
      when the server ends the connection first), optionally
      waits, then sends a close frame and prints "CLOSED".
"""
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


async def subscriber(args):
    try:
        ws = await websockets.connect(args.url, origin=args.origin, close_timeout=3,
                                      open_timeout=args.timeout, ping_interval=None)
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
    if args.hold:
        await asyncio.sleep(args.hold)
    await ws.close()
    say("CLOSED")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["http", "ws"])
    p.add_argument("url")
    p.add_argument("--header", action="append", default=[])
    p.add_argument("--origin")
    p.add_argument("--count", type=int, default=0)
    p.add_argument("--send")
    p.add_argument("--send-size", type=int, default=0)
    p.add_argument("--hold", type=float, default=0)
    p.add_argument("--timeout", type=float, default=20)
    args = p.parse_args()
    if args.mode == "http":
        plain_http(args.url, args.header)
    else:
        asyncio.run(subscriber(args))


if __name__ == "__main__":
    main()
