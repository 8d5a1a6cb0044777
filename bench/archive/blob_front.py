"""A faster HTTPS server for the archive benchmark's downloads: Debian's
nginx on loopback serving the blob files from a folder, with TLS (the
archive stand-in's certificate), every other request (the listings) passed
to the Python stand-in. The stand-in stays what the tests use; this only
takes the per-file requests off it, as a real blob store's servers would
answer them, so that the benchmark measures the program, not a Python
server on the same two cores.

The folder holds the bodies the stand-in serves (the same generated blobs),
under the container's path; nginx answers GET of
/<container>/data/<DATASET>/<file> with the file's bytes (200, or 206 for a
Range) and Content-Length, over kept-open connections (no limit on requests
a connection).
"""
import os
import shutil
import socket
import subprocess
import tempfile
import time

NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

CONF = """\
worker_processes 1;
daemon off;
master_process on;
pid {work}/nginx.pid;
error_log {work}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {work}/tmp;
  proxy_temp_path {work}/tmp;
  fastcgi_temp_path {work}/tmp;
  uwsgi_temp_path {work}/tmp;
  scgi_temp_path {work}/tmp;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  tcp_nodelay on;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name localhost;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.2 TLSv1.3;
    location /{container}/data/ {{
      root {root};
    }}
    location / {{
      proxy_pass {upstream};
      proxy_ssl_verify off;
      proxy_http_version 1.1;
      proxy_set_header Host $host:$server_port;
      proxy_set_header Connection "";
      proxy_buffering off;
    }}
  }}
}}
"""


def available():
    return os.access(NGINX, os.X_OK)


class BlobFront:
    """nginx started on port, serving blobs (objects with .name and .body)
    of the container from a folder of its own, passing the rest to upstream (the
    stand-in's https URL, scheme://host:port)."""

    def __init__(self, port, cert, key, upstream, container, blobs):
        # A folder of its own that nginx's workers (another user when started
        # as root) can read; removed by stop().
        self.work = tempfile.mkdtemp(prefix="voltarine-blobfront-")
        os.chmod(self.work, 0o755)
        self.root = os.path.join(self.work, "blobs")
        os.makedirs(os.path.join(self.work, "tmp"), exist_ok=True)
        for blob in blobs:
            path = os.path.join(self.root, container, blob.name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(blob.body)
        self.conf = os.path.join(self.work, "nginx.conf")
        with open(self.conf, "w", encoding="utf-8") as f:
            f.write(CONF.format(work=self.work, port=port, cert=cert, key=key, root=self.root,
                                container=container, upstream=upstream))
        self.port = port
        self.proc = subprocess.Popen([NGINX, "-p", self.work, "-c", self.conf],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            if self.proc.poll() is not None:
                with open(os.path.join(self.work, "error.log"), encoding="utf-8", errors="replace") as f:
                    raise RuntimeError(f"nginx ended at start: {f.read()[-2000:]}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError("nginx did not listen in 10 s")
                time.sleep(0.05)

    def pids(self):
        """The master's pid and its workers'."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children", encoding="ascii") as f:
                return [self.proc.pid] + [int(p) for p in f.read().split()]
        except OSError:
            return [self.proc.pid]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()  # the master, by its pid; it ends its workers
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.work, ignore_errors=True)
