#!/usr/bin/python3
"""End-to-end tests of the whole program.

The program built with loopback settings runs under a pseudo-terminal (it needs
one at start) against the real services on loopback: the ActiveMQ broker over
STOMP+TLS, PostgreSQL, the local update service, and WebSocket subscribers
(Debian's python3-websockets, not our code). Messages are published with
voltarine_stomp_send, exactly as a broker client would.

Run through ctest; the paths of the program and of the publish tool come from
VOLTARINE_PROGRAM and VOLTARINE_STOMP_SEND, the services from scripts/services.
"""
import asyncio
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
MESSAGES = os.path.join(HERE, "messages")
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
    """The loopback program under a pseudo-terminal, its output collected."""

    def __init__(self, args, home, stdin_terminal=True):
        self.lines = {"out": [], "err": []}
        self.readers_done = 0
        self.cond = threading.Condition()
        run_env = dict(os.environ, HOME=home, TZ="Europe/London",
                       SSL_CERT_FILE=env("VOLTARINE_TEST_CA"))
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
        for key, stream in (("out", self.proc.stdout), ("err", self.proc.stderr)):
            threading.Thread(target=self._collect, args=(key, stream), daemon=True).start()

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
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        time.sleep(0.2)  # let the readers take the last lines
        if self.master is not None:
            try:
                os.close(self.master)
            except OSError:
                pass
            self.master = None

    def describe(self):
        return f"--- stdout\n{self.text('out')}\n--- stderr\n{self.text('err')}"


class Subscriber:
    """A WebSocket subscriber application, on a thread of its own."""

    def __init__(self, port, subscriber_id, message_types=None):
        query = f"subscriberId={subscriber_id}"
        if message_types is not None:
            query += f"&messageTypes={message_types}"
        self.url = f"ws://127.0.0.1:{port}/feed?{query}"
        self.messages = []
        self.connected = threading.Event()
        self.cond = threading.Condition()
        self.loop = asyncio.new_event_loop()
        self.stopping = None
        self.thread = threading.Thread(target=self.loop.run_until_complete, args=(self._run(),),
                                       daemon=True)
        self.thread.start()

    async def _run(self):
        self.stopping = asyncio.Event()
        deadline = time.time() + 60
        while True:
            try:
                ws = await websockets.connect(self.url, max_size=None, ping_interval=None)
                break
            except (OSError, websockets.exceptions.InvalidHandshake):
                if time.time() > deadline:
                    return
                await asyncio.sleep(0.2)
        self.connected.set()
        reader = asyncio.ensure_future(self._read(ws))
        await self.stopping.wait()
        reader.cancel()
        await ws.close()

    async def _read(self, ws):
        try:
            async for message in ws:
                with self.cond:
                    self.messages.append(message)
                    self.cond.notify_all()
        except websockets.exceptions.ConnectionClosed:
            pass

    def wait_for(self, count, timeout=60):
        deadline = time.time() + timeout
        with self.cond:
            while len(self.messages) < count:
                left = deadline - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True

    def close(self):
        if self.stopping is not None:
            self.loop.call_soon_threadsafe(self.stopping.set)
        self.thread.join(timeout=10)


def publish(files, message_type, persistent=True):
    args = [env("VOLTARINE_STOMP_SEND"), "--host", env("VOLTARINE_BROKER_HOST") or "localhost",
            "--port", env("VOLTARINE_BROKER_PORT") or "61613", "--key", env("VOLTARINE_BROKER_KEY"),
            "--destination", "/topic/bmrsTopic", "--header", f"type:{message_type}"]
    if persistent:
        args.append("--persistent")
    args += [os.path.join(MESSAGES, f) if not os.path.isabs(f) else f for f in files]
    out = subprocess.run(args, env=dict(os.environ, SSL_CERT_FILE=env("VOLTARINE_TEST_CA")),
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"publishing failed: {out.stdout}{out.stderr}")


class EndToEnd(unittest.TestCase):
    update_service = None

    @classmethod
    def setUpClass(cls):
        if wait_for_port(UPDATE_SERVICE_PORT, timeout=0.2):
            return  # already served (the demo, or a previous run)
        cls.update_service = subprocess.Popen(
            [sys.executable, os.path.join(ROOT, "scripts", "update-service"),
             "--port", str(UPDATE_SERVICE_PORT)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(UPDATE_SERVICE_PORT)

    @classmethod
    def tearDownClass(cls):
        if cls.update_service is not None:
            cls.update_service.terminate()
            cls.update_service.wait()

    def setUp(self):
        require_services(self)
        self.pg = Postgres.shared()
        self.home = tempfile.mkdtemp(prefix="voltarine-e2e-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.client_id = "e2e-" + uuid.uuid4().hex[:12]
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

    def start(self, db, pg=None, server_port=None, extra=None, password=None):
        pg = pg or self.pg
        args = ["run", "-k", env("VOLTARINE_BROKER_KEY"), "-c", self.client_id, "-N", db,
                "-H", pg.host, "-P", pg.port, "-U", pg.user,
                "-s", str(server_port or free_port()), "-i", "20ms"] + (extra or [])
        program = Program(args, self.home)
        self.programs.append(program)
        program.type_password(pg.password if password is None else password)
        return program

    def until_subscribed(self, program):
        """Publishes a message of a flow outside the catalogue until the program
        reports it: from then on the durable subscription is in place."""
        self.assertTrue(program.wait_for("err", r"Connecting to  localhost:61613", timeout=60),
                        program.describe())
        for _ in range(30):
            publish(["freq.xml"], "WARMUP")
            if program.wait_for("out", r"^WARMUP message is not accounted for", timeout=2):
                return
        self.fail("the program never received a message:\n" + program.describe())

    def test_flows_are_stored_delivered_and_acknowledged(self):
        db = self.new_database()
        port = free_port()
        program = self.start(db, server_port=port)
        self.until_subscribed(program)
        everything = Subscriber(port, "all-" + self.client_id)
        some = Subscriber(port, "some-" + self.client_id, "FREQ,PN")
        self.addCleanup(everything.close)
        self.addCleanup(some.close)
        self.assertTrue(everything.connected.wait(30) and some.connected.wait(30))
        time.sleep(0.5)  # both subscriptions written before the first message

        for f, t in (("freq.xml", "FREQ"), ("boalf.xml", "BOALF"), ("fuelinst.xml", "FUELINST"),
                     ("pn.xml", "PN")):
            publish([f], t)
        self.assertTrue(program.wait_for("out", r" Saved$", count=4, timeout=60),
                        program.describe())
        saved = [l for l in program.lines["out"] if l.endswith(" Saved")]
        self.assertEqual([l.split()[1] for l in saved], ["FREQ", "BOALF", "FUELINST", "PN"])
        for line in saved:
            self.assertRegex(line, r"^Message \w+ of creation time: \d{4}-\d\d-\d\d "
                                   r"\d\d:\d\d:\d\d [+-]\d{4} (GMT|BST) Saved$")

        q = lambda sql: self.pg.query(sql, db)
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "2")
        self.assertEqual(q('SELECT count(*) FROM "BOALF"'), "2")
        self.assertEqual(q('SELECT count(*) FROM "FUELINST"'), "3")
        self.assertEqual(q('SELECT count(*) FROM "PN"'), "3")
        self.assertEqual(
            q('SELECT "MessageType","PubTs","subject","TS","SF" FROM "FREQ" ORDER BY id'),
            "FREQ|2021-06-17 12:15:30 BST|BMRA.SYSTEM.FREQ|2021-06-17 12:14:00 BST|49.98\n"
            "FREQ|2021-06-17 12:15:30 BST|BMRA.SYSTEM.FREQ|2021-06-17 12:14:15 BST|50.012")
        self.assertEqual(q('SELECT count(DISTINCT "MessageId") FROM "FREQ" WHERE "MessageId" <> \'\''), "1")
        self.assertEqual(q('SELECT count(*) FROM "FREQ" WHERE "CreatedAt" <> "UpdatedAt"'), "0")
        self.assertEqual(q('SELECT "NK","TA","VA" FROM "BOALF" ORDER BY id'),
                         "12345|2021-06-17 11:15:00:GMT|645\n12345|2021-06-17 11:15:00:GMT|600.5")
        self.assertEqual(q('SELECT "FT","FG","TS" FROM "FUELINST" ORDER BY id'),
                         "CCGT|10250|2021-06-17 11:20:00\nWIND|7311|2021-06-17 11:20:00\n"
                         "NUCLEAR|5120|2021-06-17 11:20:00")
        self.assertEqual(q('SELECT "subject","NP","VP" FROM "PN" ORDER BY id'),
                         "BMRA.BM.T_WBUPS-1.PN|1|-12.5\nBMRA.BM.T_WBUPS-1.PN|2|-12.5\n"
                         "BMRA.BM.E_ABRBO-1.PN|1|48")

        # Every subscriber of a flow gets the same payload, in order.
        self.assertTrue(everything.wait_for(4), everything.messages)
        self.assertTrue(some.wait_for(2), some.messages)
        flows = lambda msgs: [json.loads(m)[0]["flow"] for m in msgs]
        self.assertEqual(flows(everything.messages), ["FREQ", "BOALF", "FUELINST", "PN"])
        self.assertEqual(flows(some.messages), ["FREQ", "PN"])
        self.assertEqual(some.messages[0], everything.messages[0])
        self.assertEqual(some.messages[1], everything.messages[3])
        rows = json.loads(everything.messages[0])
        self.assertEqual([r["SF"] for r in rows], ["49.980", "50.012"])
        self.assertEqual({r["subject"] for r in rows}, {"BMRA.SYSTEM.FREQ"})
        self.assertEqual(everything.messages[0], json.dumps(rows, sort_keys=True, separators=(",", ":")))

        # Everything was acknowledged: a restart with the same client id gets nothing again.
        program.stop()
        again = self.start(db)
        self.assertTrue(again.wait_for("err", r"Connecting to  localhost:61613", timeout=60))
        time.sleep(5)
        self.assertEqual(again.count("out", r" Saved$"), 0, again.describe())
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "2")

    def test_unparseable_message_ends_the_run_after_earlier_ones_are_stored(self):
        db = self.new_database()
        program = self.start(db)
        self.until_subscribed(program)
        publish(["freq.xml"], "FREQ")
        publish(["not-xml.txt"], "FREQ")
        self.assertEqual(program.exit_code(timeout=60), 1, program.describe())
        self.assertIn("error parsing data: ", program.text("err"))
        self.assertEqual(program.count("out", r"^Message FREQ .* Saved$"), 1, program.describe())
        self.assertEqual(self.pg.query('SELECT count(*) FROM "FREQ"', db), "2")
        # The bad message was acknowledged: the next run is not ended by it.
        again = self.start(db)
        self.assertTrue(again.wait_for("err", r"Connecting to  localhost:61613", timeout=60))
        self.assertIsNone(again.exit_code(timeout=5), again.describe())

    def test_database_lost_mid_run_loses_no_message(self):
        services = tempfile.mkdtemp(prefix="voltarine-e2e-pg-")
        self.addCleanup(shutil.rmtree, services, True)
        script = os.path.join(ROOT, "scripts", "services.d", "postgres")
        subprocess.run([script, "start", services], check=True, capture_output=True)
        self.addCleanup(subprocess.run, [script, "stop", services], capture_output=True)
        port = open(os.path.join(services, "postgres", "port")).read().strip()
        pg = Postgres("127.0.0.1", port, "postgres", "voltarine-test-pw")
        db = pg.create_database()

        program = self.start(db, pg=pg)
        self.until_subscribed(program)
        subprocess.run([script, "stop", services], check=True, capture_output=True)
        publish(["freq.xml"], "FREQ")
        self.assertEqual(program.exit_code(timeout=60), 1, program.describe())
        self.assertIn("error loading data to DB: ", program.text("err"))
        self.assertEqual(program.count("out", r" Saved$"), 0)

        subprocess.run([script, "start", services], check=True, capture_output=True)
        again = self.start(db, pg=pg)
        self.assertTrue(again.wait_for("out", r"^Message FREQ .* Saved$", timeout=60),
                        again.describe())
        self.assertEqual(pg.query('SELECT count(*) FROM "FREQ"', db), "2")

    def test_broker_restart_is_survived(self):
        db = self.new_database()
        program = self.start(db)
        self.until_subscribed(program)
        services = os.path.join(ROOT, "scripts", "services")
        subprocess.run([services, "stop", "activemq"], check=True, capture_output=True)
        subprocess.run([services, "start", "activemq"], check=True, capture_output=True)
        publish(["freq.xml"], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", timeout=120),
                        program.describe())
        self.assertIsNone(program.proc.poll(), program.describe())
        self.assertEqual(self.pg.query('SELECT count(*) FROM "FREQ"', db), "2")

    def test_startup_failures(self):
        cases = [
            ("unreachable database",
             ["run", "-k", "K", "-N", "db", "-H", "127.0.0.1", "-P", str(free_port())],
             True, "postgres-pw", "Error connecting to Database: "),
            ("missing key", ["run", "-N", "db"], True, None, "Error running CLI App: "),
            ("standard input not a terminal", ["run", "-k", "K", "-N", "db"], False, None,
             "Error running CLI App: error setting up terminal: "),
        ]
        for name, args, terminal, password, expected in cases:
            with self.subTest(name):
                program = Program(args + ["-s", str(free_port())], self.home, stdin_terminal=terminal)
                self.programs.append(program)
                if password is not None:
                    program.type_password(password)
                self.assertEqual(program.exit_code(timeout=60), 1, program.describe())
                self.assertRegex(program.text("err"),
                                 r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + re.escape(expected))
                if name == "missing key":
                    self.assertIn("key", program.text("err"))
                    self.assertNotIn(PASSWORD_PROMPT, program.text("out"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
