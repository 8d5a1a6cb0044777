#!/usr/bin/python3
"""A scripted stand-in for the maker's application service, on loopback.

usage: update_server.py <routes.json> <requests.log> [<cert.pem> <key.pem>]

Every GET or POST is answered from routes.json (read afresh for each request, so a
test can change it between requests): a map from the raw request target
(path and query exactly as sent) to {"status", "body", "headers"}. Unknown
targets get 404. Each raw target is appended to requests.log. With a
certificate and key it speaks HTTPS. The port,
picked by the system, is printed on the first line of standard output.
"""
import http.server
import json
import ssl
import sys

routes_file, log_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with open(log_file, "a", encoding="utf-8") as log:
            log.write(self.path + "\n")
        with open(routes_file, encoding="utf-8") as f:
            routes = json.load(f)
        route = routes.get(self.path, {"status": 404, "body": "no such route"})
        body = route.get("body", "").encode("latin-1")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
