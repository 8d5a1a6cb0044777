#!/usr/bin/python3
"""A scripted HTTP(S) server on loopback: the maker's application service, a
token endpoint, or any peer an HTTP client test needs.

usage: update_server.py <routes.json> <requests.log> [<cert.pem> <key.pem>]

Every GET or POST is answered from routes.json (read afresh for each request, so a
test can change it between requests): a map from the raw request target
(path and query exactly as sent) to a reply {"status", "body", "headers"} or
to a list of replies given in turn (the last one again and again; a route
that changes starts its turn anew). Unknown targets get 404. Each raw target
is appended to requests.log. With a certificate and key it speaks HTTPS. The
port, picked by the system, is printed on the first line of standard output.

A reply may also hold:
- "repeat": the body is sent that many times over (a large body);
- "delay": seconds to wait before answering (a silent peer);
- "cut": only that many bytes of the body are sent, then the connection is
  closed (the Content-Length still states the whole body);
- "unsized": no Content-Length; the body ends when the connection closes;
- "ranges": a "Range: bytes=<n>-" request gets 206 and the body from n on.
"""
import http.server
import json
import ssl
import sys
import threading
import time

routes_file, log_file = sys.argv[1], sys.argv[2]
turns = {}
turns_lock = threading.Lock()


def pick(target, route):
    if not isinstance(route, list):
        return route
    key = (target, json.dumps(route, sort_keys=True))
    with turns_lock:
        turn = turns.get(key, 0)
        turns[key] = turn + 1
    return route[min(turn, len(route) - 1)]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log_file, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        with open(routes_file, encoding="utf-8") as f:
            routes = json.load(f)
        route = pick(self.path, routes.get(self.path, {"status": 404, "body": "no such route"}))
        if route.get("delay"):
            time.sleep(route["delay"])
        body = route.get("body", "").encode("latin-1") * route.get("repeat", 1)
        status = route.get("status", 200)
        extra = dict(route.get("headers", {}))
        asked = self.headers.get("Range", "")
        if route.get("ranges") and status == 200 and asked.startswith("bytes=") and asked.endswith("-"):
            start = int(asked[len("bytes="):-1])
            extra["Content-Range"] = "bytes %d-%d/%d" % (start, len(body) - 1, len(body))
            body = body[start:]
            status = 206
        self.send_response(status)
        for name, value in extra.items():
            self.send_header(name, value)
        if route.get("unsized"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if "cut" in route:
            self.wfile.write(body[:route["cut"]])
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
