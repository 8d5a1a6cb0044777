"""Drives the whole program from outside, for the end-to-end tests and the demo.

Program runs the loopback build under a pseudo-terminal (it needs one at start)
and collects its standard output and log lines (the WebSocket subscriber
application is subscriber.py, beside this); Postgres runs psql against a local cluster; publish() sends BMRS messages to the broker
with voltarine_stomp_send, as any broker client would.

Paths come from VOLTARINE_PROGRAM and VOLTARINE_STOMP_SEND, the services'
coordinates from scripts/services (VOLTARINE_PG_*, VOLTARINE_BROKER_*,
VOLTARINE_TEST_CA).
"""
import fcntl
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
MESSAGES = os.path.join(ROOT, "tests", "e2e", "messages")
UPDATE_SERVICE_PORT = 18931  # the loopback build's update service address
PASSWORD_PROMPT = "Enter the Database password:"


def env(name):
    return os.environ.get(name, "")


def require_services(test):
    names = ["VOLTARINE_PROGRAM", "VOLTARINE_STOMP_SEND", "VOLTARINE_PG_PORT",
             "VOLTARINE_BROKER_KEY", "VOLTARINE_TEST_CA"]
    missing = [n for n in names if not env(n)]
    if missing:
        if env("VOLTARINE_REQUIRE_SERVICES"):
            test.fail(f"missing {missing}: run through scripts/test")
        test.skipTest(f"missing {missing}: run scripts/services start")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


class Postgres:
    """psql against one of the local clusters."""

    def __init__(self, host, port, user, password):
        self.host, self.port, self.user, self.password = host, str(port), user, password

    @classmethod
    def shared(cls):
        return cls(env("VOLTARINE_PG_HOST") or "127.0.0.1", env("VOLTARINE_PG_PORT"),
                   env("VOLTARINE_PG_USER") or "postgres", env("VOLTARINE_PG_PASSWORD"))

    def query(self, sql, db="postgres"):
        out = subprocess.run(
            ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h", self.host, "-p", self.port,
             "-U", self.user, "-d", db, "-c", sql],
            env=dict(os.environ, PGPASSWORD=self.password), capture_output=True, text=True,
            timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"psql failed: {out.stderr}")
        return out.stdout.strip()

    def create_database(self):
        name = "e2e_" + uuid.uuid4().hex[:12]
        self.query(f'CREATE DATABASE "{name}"')
        return name

    def drop_database(self, name):
        try:
            self.query(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        except AssertionError:
            pass


class Program:
    """The loopback program under a pseudo-terminal (or, with stdin_terminal
    False, with standard input from /dev/null, as a service manager runs it),
    its output collected. extra_env adds to or, with None values, removes from
    its environment. With read_stdout False, its standard output is a pipe
    of stdout_pipe_bytes that nobody reads (a consumer that stopped)."""

    def __init__(self, args, home, stdin_terminal=True, extra_env=None, read_stdout=True,
                 stdout_pipe_bytes=None, closable_stdout=False):
        self.lines = {"out": [], "err": []}
        self.readers_done = 0 if read_stdout else 1
        self.cond = threading.Condition()
        self.stdout_closing = threading.Event() if closable_stdout else None
        run_env = dict(os.environ, HOME=home, TZ="Europe/London",
                       SSL_CERT_FILE=env("VOLTARINE_TEST_CA"))
        for name, value in (extra_env or {}).items():
            if value is None:
                run_env.pop(name, None)
            else:
                run_env[name] = value
        self.master = None
        stdin = subprocess.DEVNULL
        if stdin_terminal:
            self.master, slave = os.openpty()
            stdin = slave
        self.proc = subprocess.Popen([env("VOLTARINE_PROGRAM")] + args, stdin=stdin,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=run_env, cwd=home, start_new_session=True)
        if stdin_terminal:
            os.close(slave)
            threading.Thread(target=self._drain_terminal, daemon=True).start()
        if stdout_pipe_bytes:
            fcntl.fcntl(self.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, stdout_pipe_bytes)
        streams = [("out", self.proc.stdout)] if read_stdout else []
        self.readers = {}
        for key, stream in streams + [("err", self.proc.stderr)]:
            collect = self._collect_until_closed if key == "out" and closable_stdout else self._collect
            self.readers[key] = threading.Thread(target=collect, args=(key, stream), daemon=True)
            self.readers[key].start()

    def _drain_terminal(self):
        try:
            while os.read(self.master, 4096):
                pass
        except OSError:
            pass

    def _collect(self, key, stream):
        for raw in stream:
            with self.cond:
                self.lines[key].append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.readers_done += 1
            self.cond.notify_all()

    def _collect_until_closed(self, key, stream):
        """As _collect, but it stops when close_stdout asks it to."""
        fd, pending = stream.fileno(), b""
        while not self.stdout_closing.is_set():
            if not select.select([fd], [], [], 0.1)[0]:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            *lines, pending = (pending + chunk).split(b"\n")
            with self.cond:
                self.lines[key].extend(raw.decode("utf-8", "replace") for raw in lines)
                self.cond.notify_all()
        with self.cond:
            self.readers_done += 1
            self.cond.notify_all()

    def close_stdout(self):
        """Closes the read end of the program's standard output, as a reader
        that goes away does (needs closable_stdout); its lines are no longer
        collected."""
        self.stdout_closing.set()
        self.readers["out"].join()
        self.proc.stdout.close()

    def text(self, key):
        with self.cond:
            return "\n".join(self.lines[key])

    def count(self, key, pattern):
        with self.cond:
            return sum(1 for line in self.lines[key] if re.search(pattern, line))

    def wait_for(self, key, pattern, count=1, timeout=60):
        deadline = time.time() + timeout
        with self.cond:
            while True:
                if sum(1 for line in self.lines[key] if re.search(pattern, line)) >= count:
                    return True
                left = deadline - time.time()
                if left <= 0 or self.readers_done == 2:  # timed out, or the program has ended
                    return False
                self.cond.wait(min(left, 0.5))

    def type_password(self, password):
        if not self.wait_for("out", re.escape(PASSWORD_PROMPT), timeout=60):
            raise AssertionError("no password prompt:\n" + self.describe())
        os.write(self.master, password.encode() + b"\n")

    def exit_code(self, timeout=60):
        """The exit status, once every line the program wrote has been
        collected; None while it runs past timeout."""
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
        with self.cond:  # its last lines may still be on their way to the readers
            self.cond.wait_for(lambda: self.readers_done == 2, timeout=5)
        return code

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        with self.cond:  # the readers take the last lines, up to the end of both streams
            self.cond.wait_for(lambda: self.readers_done == 2, timeout=5)
        if self.master is not None:
            try:
                os.close(self.master)
            except OSError:
                pass
            self.master = None

    def describe(self):
        return f"--- stdout\n{self.text('out')}\n--- stderr\n{self.text('err')}"


def publish(files, message_type, persistent=True, headers=()):
    """Each file a message of the type (None: no type header)."""
    args = [env("VOLTARINE_STOMP_SEND"), "--host", env("VOLTARINE_BROKER_HOST") or "localhost",
            "--port", env("VOLTARINE_BROKER_PORT") or "61613", "--key", env("VOLTARINE_BROKER_KEY"),
            "--destination", "/topic/bmrsTopic"]
    if message_type is not None:
        args += ["--header", f"type:{message_type}"]
    for h in headers:
        args += ["--header", h]
    if persistent:
        args.append("--persistent")
    args += [os.path.join(MESSAGES, f) if not os.path.isabs(f) else f for f in files]
    out = subprocess.run(args, env=dict(os.environ, SSL_CERT_FILE=env("VOLTARINE_TEST_CA")),
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"publishing failed: {out.stdout}{out.stderr}")


def ensure_update_service():
    """Starts the local update service unless one already answers; returns
    the process started, or None."""
    if wait_for_port(UPDATE_SERVICE_PORT, timeout=0.2):
        return None
    proc = subprocess.Popen(
        ["/usr/bin/python3", os.path.join(ROOT, "scripts", "update-service"),
         "--port", str(UPDATE_SERVICE_PORT)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(UPDATE_SERVICE_PORT)
    return proc


def wait_until_subscribed(program, attempts=30):
    """Publishes a message of a flow outside the catalogue until the program
    reports it: from then on its durable subscription is in place. False when
    it never came."""
    if not program.wait_for("err", r"Connecting to  ", timeout=60):
        return False
    for _ in range(attempts):
        publish(["freq.xml"], "WARMUP")
        if program.wait_for("out", r"^WARMUP message is not accounted for", timeout=2):
            return True
    return False


class ProgramTestCase(unittest.TestCase):
    """A test of the whole program against the shared services: a home folder
    of its own, the programs it starts stopped at the end, databases dropped."""

    def setUp(self):
        require_services(self)
        self.pg = Postgres.shared()
        self.home = tempfile.mkdtemp(prefix="voltarine-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.programs = []
        self.addCleanup(self._stop_programs)

    def _stop_programs(self):
        for p in self.programs:
            p.stop()

    def new_database(self, pg=None):
        pg = pg or self.pg
        name = pg.create_database()
        self.addCleanup(pg.drop_database, name)
        return name
