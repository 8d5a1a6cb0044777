#!/usr/bin/python3
"""End-to-end tests of the whole program.

The program built with loopback settings runs under a pseudo-terminal against
the real services on loopback: the ActiveMQ broker over STOMP+TLS, PostgreSQL,
the local update service, and WebSocket subscribers that are not our code.
Run through ctest (tests/e2e/CMakeLists.txt), after scripts/services start.
"""
import json
import os
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request
import uuid

from voltarine_testing.harness import (PASSWORD_PROMPT, ROOT, Postgres, Program, ProgramTestCase,
                                       ensure_update_service, env, free_port, publish, require_services,
                                       wait_until_subscribed)
from voltarine_testing.subscriber import Subscriber


def many_rows_freq(rows, note):
    """A FREQ document of one msg whose rows share a subject and a note."""
    lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<msgGrp>", "  <flow>FREQ</flow>",
             "  <pubTs>2021-06-17 11:15:30:GMT</pubTs>", "  <msg>", "    <subject>BMRA.SYSTEM.FREQ</subject>",
             f"    <note>{note}</note>"]
    for i in range(rows):
        lines.append(f"    <row><TS>2021-06-17 {10 + i // 3600:02}:{i // 60 % 60:02}:{i % 60:02}:GMT</TS>"
                     f"<SF>{50 + i / 1000:.3f}</SF></row>")
    return "\n".join(lines + ["  </msg>", "</msgGrp>", ""])


def metric(port, name):
    """The value of a metric without labels on the program's /metrics, or None
    while it cannot be read."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as r:
            text = r.read().decode()
    except OSError:
        return None
    for line in text.splitlines():
        if line.startswith(name + " "):
            return float(line.split(" ", 1)[1])
    return None


def until(check, timeout=60, step=0.05):
    """check()'s first true value within the timeout, else its last value."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


class EndToEnd(ProgramTestCase):
    update_service = None

    @classmethod
    def setUpClass(cls):
        cls.update_service = ensure_update_service()

    @classmethod
    def tearDownClass(cls):
        if cls.update_service is not None:
            cls.update_service.terminate()
            cls.update_service.wait()

    def setUp(self):
        super().setUp()
        self.client_id = "e2e-" + uuid.uuid4().hex[:12]

    def start(self, db, pg=None, server_port=None, extra=None, password=None, closable_stdout=False):
        pg = pg or self.pg
        args = ["run", "-k", env("VOLTARINE_BROKER_KEY"), "-c", self.client_id, "-N", db,
                "-H", pg.host, "-P", pg.port, "-U", pg.user,
                "-s", str(server_port or free_port()), "-i", "20ms"] + (extra or [])
        program = Program(args, self.home, closable_stdout=closable_stdout)
        self.programs.append(program)
        program.type_password(pg.password if password is None else password)
        return program

    def until_subscribed(self, program):
        """Publishes a message of a flow outside the catalogue until the program
        reports it: from then on the durable subscription is in place."""
        self.assertTrue(wait_until_subscribed(program),
                        "the program never received a message:\n" + program.describe())

    def test_flows_are_stored_delivered_and_acknowledged(self):
        db = self.new_database()
        port, metrics_port = free_port(), free_port()
        program = self.start(db, server_port=port, extra=["--metricsport", str(metrics_port)])
        self.until_subscribed(program)
        everything = Subscriber(port, "all-" + self.client_id)
        some = Subscriber(port, "some-" + self.client_id, "FREQ,PN")
        self.addCleanup(everything.close)
        self.addCleanup(some.close)
        self.assertTrue(everything.connected.wait(30) and some.connected.wait(30))
        # Both subscriptions written before the first message.
        self.assertTrue(until(lambda: (metric(metrics_port, "voltarine_subscription_changes_total") or 0) >= 2),
                        program.describe())

        for f, t in (("freq.xml", "FREQ"), ("boalf.xml", "BOALF"), ("fuelinst.xml", "FUELINST"),
                     ("pn.xml", "PN")):
            publish([f], t)
        self.assertTrue(program.wait_for("out", r"^Message (?!WARMUP).* Saved$", count=4, timeout=60),
                        program.describe())
        saved = [l for l in program.lines["out"] if l.endswith(" Saved") and "WARMUP" not in l]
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

        # A message of many rows sharing a long field: the queue holds it
        # packed, and subscribers still get its exact rows JSON.
        big = os.path.join(self.home, "many-rows.xml")
        with open(big, "w") as f:
            f.write(many_rows_freq(1200, "n" * 600))
        publish([big], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", count=2, timeout=60),
                        program.describe())
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "1202")
        self.assertTrue(everything.wait_for(5), len(everything.messages))
        self.assertTrue(some.wait_for(3), len(some.messages))
        rows = json.loads(everything.messages[4])
        self.assertEqual(len(rows), 1200)
        self.assertEqual([r["SF"] for r in rows[:2]], ["50.000", "50.001"])
        self.assertEqual({(r["flow"], r["note"], r["subject"]) for r in rows},
                         {("FREQ", "n" * 600, "BMRA.SYSTEM.FREQ")})
        self.assertEqual(everything.messages[4], json.dumps(rows, sort_keys=True, separators=(",", ":")))
        self.assertEqual(some.messages[2], everything.messages[4])

        # Everything was acknowledged: a restart with the same client id gets nothing again.
        program.stop()
        again = self.start(db)
        self.assertTrue(again.wait_for("err", r"Connecting to  localhost:61613", timeout=60))
        # Five seconds in which nothing may arrive: the behaviour under test.
        self.assertFalse(again.wait_for("out", r"^Message (?!WARMUP).* Saved$", timeout=5), again.describe())
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "1202")

    def test_poison_messages_are_quarantined_and_ingestion_goes_on(self):
        db = self.new_database()
        port = free_port()
        program = self.start(db, server_port=port)
        self.until_subscribed(program)
        subscriber = Subscriber(port, "all-" + self.client_id)
        self.addCleanup(subscriber.close)
        self.assertTrue(subscriber.connected.wait(30))
        q = lambda sql: self.pg.query(sql, db)

        publish(["freq.xml"], "FREQ")
        publish(["not-xml.txt"], "FREQ")
        publish(["freq-empty-sf.xml"], "FREQ")  # a field that does not decode
        publish(["freq.xml"], "FREQ", headers=[f"x-h{i}:v" for i in range(300)])  # past the decoder's limit
        publish(["freq.xml"], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", count=2, timeout=60),
                        program.describe())
        self.assertTrue(program.wait_for("err", r"quarantined\)$", count=3, timeout=60), program.describe())
        self.assertIsNone(program.proc.poll(), program.describe())
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "4")
        # The warm-up messages, of no flow of the catalogue, are kept as received too.
        self.assertEqual(q("SELECT DISTINCT reason FROM voltarine_rejected WHERE flow = 'WARMUP'"),
                         'unknown flow "WARMUP"')
        reasons = q("SELECT reason FROM voltarine_rejected WHERE flow <> 'WARMUP' ORDER BY id").split("\n")
        self.assertEqual(len(reasons), 3, reasons)
        self.assertTrue(reasons[0].startswith("error parsing data: "), reasons)
        self.assertTrue(reasons[1].startswith("error loading data to DB: "), reasons)
        self.assertEqual(reasons[2], "error reading message: frame too large: more than 256 headers")
        self.assertIn("error parsing data: ", program.text("err"))
        # Each kept as received: the document, the id, the headers without any credential.
        self.assertEqual(q("SELECT count(*) FROM voltarine_rejected WHERE message_id LIKE 'ID:%' "
                           "AND flow = 'FREQ' AND body_length = length(body)"), "3")
        self.assertEqual(q("SELECT count(*) FROM voltarine_rejected WHERE headers::text LIKE '%login%' "
                           "OR headers::text LIKE '%passcode%' OR reason LIKE "
                           f"'%{env('VOLTARINE_BROKER_KEY')}%'"), "0")
        # Everything is in the ledger once, and only the good messages reached the subscriber.
        self.assertEqual(q("SELECT count(*), count(DISTINCT message_id) FROM voltarine_ingested "
                           "WHERE flow = 'FREQ'"), "5|5")
        self.assertTrue(subscriber.wait_for(2), subscriber.messages)
        time.sleep(0.5)  # nothing more is on its way: the poison ones were never queued
        self.assertEqual(len(subscriber.messages), 2, subscriber.messages)
        # All acknowledged: a restart with the same client id gets nothing again.
        program.stop()
        again = self.start(db)
        self.assertTrue(again.wait_for("err", r"Connecting to  localhost:61613", timeout=60))
        self.assertFalse(again.wait_for("err", r"quarantined", timeout=5), again.describe())
        self.assertEqual(q("SELECT count(*) FROM voltarine_rejected WHERE flow <> 'WARMUP'"), "3")

    def test_a_message_no_table_takes_reaches_the_subscribers_of_every_flow(self):
        db = self.new_database()
        port = free_port()
        program = self.start(db, server_port=port)
        self.until_subscribed(program)
        everything = Subscriber(port, "all-" + self.client_id)
        freq = Subscriber(port, "freq-" + self.client_id, "FREQ")
        self.addCleanup(everything.close)
        self.addCleanup(freq.close)
        self.assertTrue(everything.connected.wait(30) and freq.connected.wait(30))
        # Both subscriptions are written once a message reaches each.
        publish(["freq.xml"], "FREQ")
        self.assertTrue(everything.wait_for(1) and freq.wait_for(1), (everything.messages, freq.messages))

        with open(os.path.join(ROOT, "tests", "e2e", "messages", "freq.xml"), encoding="utf-8") as f:
            text = f.read()
        unknown = os.path.join(self.home, "xyz.xml")
        with open(unknown, "w", encoding="utf-8") as f:
            f.write(text.replace("<flow>FREQ</flow>", "<flow>XYZ</flow>"))
        publish([unknown], "XYZ")
        publish(["freq.xml"], None)
        publish(["freq.xml"], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message (?!WARMUP).* Saved$", count=4, timeout=60),
                        program.describe())
        # A subscriber of every flow gets the two no table takes, in their
        # place; one of FREQ only, the FREQ messages alone.
        self.assertTrue(everything.wait_for(4), everything.messages)
        self.assertTrue(freq.wait_for(2), freq.messages)
        self.assertEqual([json.loads(m)[0]["flow"] for m in everything.messages], ["FREQ", "XYZ", "FREQ", "FREQ"])
        self.assertEqual(freq.messages, [everything.messages[0], everything.messages[3]])
        q = lambda sql: self.pg.query(sql, db)
        self.assertEqual(q("SELECT reason FROM voltarine_rejected WHERE flow <> 'WARMUP' ORDER BY id"),
                         'unknown flow "XYZ"\nno type')
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "4")

    def test_a_quarantined_body_keeps_no_key(self):
        # A broker may echo the key in a message body; what is quarantined has it redacted.
        db = self.new_database()
        program = self.start(db)
        self.until_subscribed(program)
        key = env("VOLTARINE_BROKER_KEY")
        body = os.path.join(self.home, "echo.txt")
        with open(body, "w", encoding="utf-8") as f:
            f.write(f"ERROR subscription refused for key {key} (login={key})\n")
        publish([body], "FREQ")
        self.assertTrue(program.wait_for("err", r"quarantined\)$", timeout=60), program.describe())
        kept = self.pg.query("SELECT encode(body, 'escape') FROM voltarine_rejected WHERE flow = 'FREQ'", db)
        self.assertEqual(kept, "ERROR subscription refused for key xxxxx (login=xxxxx)")

    def test_a_closed_standard_output_costs_no_message(self):
        # Its reader gone, the program stores and acknowledges on, and says so once.
        db = self.new_database()
        program = self.start(db, closable_stdout=True)
        self.until_subscribed(program)
        publish(["freq.xml"], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", timeout=60), program.describe())
        program.close_stdout()
        for _ in range(3):
            publish(["freq.xml"], "FREQ")
        q = lambda sql: self.pg.query(sql, db)
        deadline = time.time() + 60
        while q("SELECT count(*) FROM voltarine_ingested WHERE flow = 'FREQ'") != "4" and time.time() < deadline:
            if program.proc.poll() is not None:
                break
            time.sleep(0.2)
        self.assertIsNone(program.proc.poll(), program.describe())
        self.assertEqual(q("SELECT count(*) FROM voltarine_ingested WHERE flow = 'FREQ'"), "4")
        self.assertTrue(program.wait_for("err", r"error writing to standard output: Broken pipe", timeout=10),
                        program.describe())
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.exit_code(timeout=20), 0, program.describe())
        self.assertEqual(program.count("err", r"error writing to standard output"), 1, program.describe())
        # Acknowledged: the same client id gets none of them again.
        again = self.start(db)
        self.until_subscribed(again)
        self.assertEqual(again.count("out", r"^Message FREQ "), 0, again.describe())

    def test_sighup_without_a_tokens_file_changes_nothing(self):
        db = self.new_database()
        program = self.start(db)
        self.until_subscribed(program)
        program.proc.send_signal(signal.SIGHUP)
        self.assertTrue(program.wait_for("err", r"received SIGHUP: no subscriber tokens file, nothing to reload"),
                        program.describe())
        publish(["freq.xml"], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", timeout=60), program.describe())
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.exit_code(timeout=20), 0, program.describe())

    def test_no_core_file_holds_the_secrets(self):
        # A core file would hold the key and the database password: the process is not dumpable.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))  # inherited by what this starts
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        cores = lambda: [n for n in os.listdir(self.home) if n == "core" or n.startswith("core.")]
        # A process that may dump does so here, or this machine writes cores elsewhere.
        subprocess.run(["/usr/bin/python3", "-c", "import os; os.abort()"], cwd=self.home)
        if not cores():
            self.skipTest("no core file in the working folder: core_pattern sends them elsewhere")
        for name in cores():
            os.remove(os.path.join(self.home, name))
        db = self.new_database()
        program = self.start(db)
        self.until_subscribed(program)  # running, the key and the password in memory
        program.proc.send_signal(signal.SIGABRT)
        self.assertEqual(program.exit_code(timeout=60), -signal.SIGABRT, program.describe())
        self.assertEqual(cores(), [])

    def test_sigterm_mid_backlog_stops_cleanly_and_the_rest_comes_once(self):
        db = self.new_database()
        program = self.start(db)
        self.until_subscribed(program)
        program.stop()
        for _ in range(10):  # a backlog of 200 messages waits for the next start
            publish(["freq.xml"] * 20, "FREQ")
        program = self.start(db)
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", count=5, timeout=60),
                        program.describe())
        started = time.time()
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.exit_code(timeout=10), 0, program.describe())
        self.assertLess(time.time() - started, 10)
        self.assertIn("received Terminated, stopping", program.text("err"))
        q = lambda sql: self.pg.query(sql, db)
        saved = program.count("out", r"^Message FREQ .* Saved$")
        # Every printed line is a stored message, and nothing more was stored.
        self.assertEqual(q("SELECT count(*) FROM voltarine_ingested WHERE flow = 'FREQ'"), str(saved))
        # The broker saw the DISCONNECT: the same client id connects again at once.
        again = self.start(db)
        self.assertTrue(again.wait_for("out", r"^Message FREQ .* Saved$", count=200 - saved, timeout=120),
                        again.describe())
        self.assertNotIn("already connected", again.text("err"))
        self.assertEqual(q("SELECT count(*), count(DISTINCT message_id) FROM voltarine_ingested "
                           "WHERE flow = 'FREQ'"), "200|200")
        self.assertEqual(q('SELECT count(*) FROM "FREQ"'), "400")

    def test_database_lost_mid_run_loses_no_message(self):
        services = tempfile.mkdtemp(prefix="voltarine-e2e-pg-")
        os.chmod(services, 0o755)  # the cluster runs as the postgres user
        self.addCleanup(shutil.rmtree, services, True)
        script = os.path.join(ROOT, "scripts", "services.d", "postgres")
        subprocess.run([script, "start", services], check=True, capture_output=True)
        self.addCleanup(subprocess.run, [script, "stop", services], capture_output=True)
        with open(os.path.join(services, "postgres", "port")) as f:
            port = f.read().strip()
        pg = Postgres("127.0.0.1", port, "postgres", "voltarine-test-pw")
        db = pg.create_database()

        program = self.start(db, pg=pg)
        self.until_subscribed(program)
        subprocess.run([script, "stop", services], check=True, capture_output=True)
        publish(["freq.xml"], "FREQ")
        self.assertEqual(program.exit_code(timeout=60), 1, program.describe())
        self.assertIn("error loading data to DB: ", program.text("err"))
        self.assertEqual(program.count("out", r"^Message FREQ .* Saved$"), 0)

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
        # A usage error (status 2) is a line without a time stamp; the others
        # are log lines.
        cases = [
            ("unreachable database",
             ["run", "-k", "K", "-N", "db", "-H", "127.0.0.1", "-P", str(free_port())],
             True, "postgres-pw", 1, "Error connecting to Database: "),
            ("missing key", ["run", "-N", "db"], True, None, 2, "Error running CLI App: "),
            ("standard input not a terminal", ["run", "-k", "K", "-N", "db"], False, None, 1,
             "Error running CLI App: error setting up terminal: "),
        ]
        for name, args, terminal, password, status, expected in cases:
            with self.subTest(name):
                program = Program(args + ["-s", str(free_port())], self.home, stdin_terminal=terminal)
                self.programs.append(program)
                if password is not None:
                    program.type_password(password)
                self.assertEqual(program.exit_code(timeout=60), status, program.describe())
                stamp = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} ERROR "
                if status == 2:
                    self.assertTrue(program.text("err").startswith(expected), program.describe())
                    self.assertNotRegex(program.text("err"), stamp)
                else:
                    self.assertRegex(program.text("err"), stamp + re.escape(expected))
                if name == "missing key":
                    self.assertIn("key", program.text("err"))
                    self.assertNotIn(PASSWORD_PROMPT, program.text("out"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
