#!/usr/bin/python3
"""End-to-end tests of the health check and the Prometheus metrics.

The program runs as a service runs it (no terminal) with --metricsport,
against the real broker and a PostgreSQL cluster of the test's own (it is
stopped mid-run). Debian's promtool checks the /metrics text, and a real
Prometheus server on loopback scrapes the program. Run through ctest
(tests/e2e/CMakeLists.txt).
"""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

from voltarine_testing.harness import (ROOT, Postgres, Program, ProgramTestCase, env, free_port, publish,
                                       wait_for_port, wait_until_subscribed)
from voltarine_testing.subscriber import Subscriber

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"


def get(port, path):
    """(status, content type, body) of GET http://127.0.0.1:port/path."""
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def samples(text):
    """The exposition's samples: {'name{labels}': value}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            out[series] = float(value)
    return out


def until(check, timeout=60, step=0.2):
    """check()'s first true value within the timeout, else its last value."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value or time.time() > deadline:
            return value
        time.sleep(step)


class Metrics(ProgramTestCase):
    def setUp(self):
        super().setUp()
        if not (os.access(PROMETHEUS, os.X_OK) and os.access(PROMTOOL, os.X_OK)):
            self.fail("Debian's prometheus package is missing: run scripts/setup")
        # A cluster of the test's own, so that it can be stopped mid-run.
        services = tempfile.mkdtemp(prefix="voltarine-e2e-pg-")
        os.chmod(services, 0o755)  # the cluster runs as the postgres user
        self.addCleanup(shutil.rmtree, services, True)
        self.pg_script = os.path.join(ROOT, "scripts", "services.d", "postgres")
        self.pg_folder = services
        subprocess.run([self.pg_script, "start", services], check=True, capture_output=True)
        self.addCleanup(subprocess.run, [self.pg_script, "stop", services], capture_output=True)
        with open(os.path.join(services, "postgres", "port")) as f:
            port = f.read().strip()
        self.private_pg = Postgres("127.0.0.1", port, "postgres", "voltarine-test-pw")
        self.db = self.private_pg.create_database()

    def start(self, client_id, home, metrics_port=None, server_port=None):
        pg = self.private_pg
        args = ["run", "--non-interactive", "-k", env("VOLTARINE_BROKER_KEY"), "-c", client_id,
                "-N", self.db, "-H", pg.host, "-P", pg.port, "-U", pg.user,
                "--serveraddress", "127.0.0.1", "-s", str(server_port or free_port()), "-i", "20ms"]
        if metrics_port:
            args += ["--metricsport", str(metrics_port)]
        program = Program(args, home, stdin_terminal=False, extra_env={"PGPASSWORD": pg.password})
        self.programs.append(program)
        return program

    def new_home(self):
        home = tempfile.mkdtemp(prefix="voltarine-e2e-")
        self.addCleanup(shutil.rmtree, home, True)
        return home

    def metrics(self, port):
        status, content_type, body = get(port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        return body

    def start_prometheus(self, target_port):
        folder = tempfile.mkdtemp(prefix="voltarine-e2e-prom-")
        self.addCleanup(shutil.rmtree, folder, True)
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: voltarine\n    static_configs:\n"
                    f"      - targets: ['127.0.0.1:{target_port}']\n")
        port = free_port()
        log = open(os.path.join(folder, "log"), "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen([PROMETHEUS, f"--config.file={config}",
                                 f"--storage.tsdb.path={os.path.join(folder, 'data')}",
                                 f"--web.listen-address=127.0.0.1:{port}"],
                                stdout=log, stderr=subprocess.STDOUT, cwd=folder)

        def stop():
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.addCleanup(stop)
        self.assertTrue(wait_for_port(port, timeout=60), "Prometheus did not start")
        return port

    def prometheus_value(self, port, query):
        """The query's single value at Prometheus, or None."""
        url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode({"query": query})
        try:
            with urllib.request.urlopen(url, timeout=10) as r:
                answer = json.load(r)
        except (urllib.error.URLError, OSError):
            return None
        result = answer.get("data", {}).get("result", [])
        return result[0]["value"][1] if len(result) == 1 else None

    def test_counters_follow_the_messages_and_health_follows_the_database(self):
        # A second program's durable subscription, made now and left waiting:
        # when it starts later, every message comes to it again, already in
        # the ledger.
        late_id = "e2e-late-" + uuid.uuid4().hex[:8]
        late_home = self.new_home()
        late = self.start(late_id, late_home)
        self.assertTrue(wait_until_subscribed(late), late.describe())
        late.stop()

        mport, sport = free_port(), free_port()
        program = self.start("e2e-" + uuid.uuid4().hex[:12], self.home, metrics_port=mport, server_port=sport)
        self.assertTrue(wait_until_subscribed(program), program.describe())
        self.assertEqual(get(mport, "/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        self.assertEqual(get(mport, "/nothing")[0], 404)
        before = samples(self.metrics(mport))
        self.assertEqual(before['voltarine_feed_connected'], 1)
        self.assertEqual(before['voltarine_feed_reconnections_total'], 0)
        self.assertEqual(before['voltarine_messages_received_total{flow="FREQ"}'], 0)
        version = subprocess.run([env("VOLTARINE_PROGRAM"), "--version"], capture_output=True, text=True,
                                 check=True).stdout.split()[-1].lstrip("v")
        self.assertEqual(before[f'voltarine_build_info{{version="{version}"}}'], 1)
        self.assertGreater(before['process_resident_memory_bytes'], 0)
        self.assertGreater(before['process_open_fds'], 0)
        self.assertLessEqual(before['process_start_time_seconds'], time.time())

        # A subscriber connected, then gone: its sub-queue collects the backlog.
        subscriber = Subscriber(sport, "sub-" + uuid.uuid4().hex[:8], "FREQ")
        self.addCleanup(subscriber.close)
        self.assertTrue(subscriber.connected.wait(30))
        connected = lambda n: samples(self.metrics(mport))["voltarine_subscribers_connected"] == n
        self.assertTrue(until(lambda: connected(1)), self.metrics(mport))
        subscriber.close()
        self.assertTrue(until(lambda: connected(0)), self.metrics(mport))

        published_at = time.time()
        for name in ["freq.xml", "not-xml.txt", "freq.xml", "freq.xml"]:
            publish([name], "FREQ")
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", count=3, timeout=60),
                        program.describe())
        self.assertTrue(program.wait_for("err", r"quarantined\)$", count=1, timeout=60), program.describe())
        text = self.metrics(mport)
        after = samples(text)
        moved = lambda series: after[series] - before.get(series, 0)
        self.assertEqual(moved('voltarine_messages_received_total{flow="FREQ"}'), 4, text)
        self.assertEqual(moved('voltarine_messages_stored_total{flow="FREQ"}'), 3, text)
        self.assertEqual(moved('voltarine_messages_quarantined_total{flow="FREQ"}'), 1, text)
        self.assertEqual(moved('voltarine_messages_duplicate_total{flow="FREQ"}'), 0, text)
        # A warm-up message of the subscription may still be on its way when
        # `before` is read: it is a transaction of its own (kept as an
        # unknown flow).
        self.assertEqual(moved('voltarine_db_transaction_seconds_count'),
                         4 + moved('voltarine_messages_unknown_flow_total'), text)
        self.assertEqual(after['voltarine_db_transaction_seconds_bucket{le="+Inf"}'],
                         after['voltarine_db_transaction_seconds_count'], text)
        self.assertEqual(after['voltarine_subscriber_backlog_messages'], 3, text)
        self.assertEqual(after['voltarine_fanout_backlog_messages'], 0, text)  # all three fanned out
        self.assertGreaterEqual(after['voltarine_last_message_timestamp_seconds{flow="FREQ"}'],
                                int(published_at), text)
        self.assertEqual(after['voltarine_last_message_timestamp_seconds{flow="PN"}'], 0, text)
        for name in ["received", "stored", "quarantined", "duplicate"]:
            self.assertIn(f"# TYPE voltarine_messages_{name}_total counter\n", text)
        self.assertIn("# TYPE voltarine_db_transaction_seconds histogram\n", text)
        self.assertIn("# TYPE voltarine_fanout_backlog_messages gauge\n", text)
        self.assertNotIn(env("VOLTARINE_BROKER_KEY"), text)

        # Debian's own tools: the linter, then a real server's scrape.
        lint = subprocess.run([PROMTOOL, "check", "metrics"], input=text, capture_output=True, text=True)
        self.assertEqual((lint.returncode, lint.stdout + lint.stderr), (0, ""))
        prometheus = self.start_prometheus(mport)
        stored = until(lambda: self.prometheus_value(
            prometheus, 'voltarine_messages_stored_total{flow="FREQ",job="voltarine"}') == "3")
        self.assertTrue(stored, self.prometheus_value(prometheus, 'voltarine_messages_stored_total{flow="FREQ"}'))
        self.assertEqual(self.prometheus_value(prometheus, 'up{job="voltarine"}'), "1")

        # The late subscriber's program gets all four again: each already in
        # the ledger, so each a duplicate, nothing stored or quarantined anew.
        lport = free_port()
        again = self.start(late_id, late_home, metrics_port=lport)
        self.assertTrue(again.wait_for("out", r"^Message FREQ .* already stored$", count=3, timeout=60),
                        again.describe())
        self.assertTrue(again.wait_for("err", r"already quarantined\)$", count=1, timeout=60), again.describe())
        late_text = self.metrics(lport)
        late_after = samples(late_text)
        self.assertEqual(late_after['voltarine_messages_duplicate_total{flow="FREQ"}'], 4, late_text)
        self.assertEqual(late_after['voltarine_messages_stored_total{flow="FREQ"}'], 0, late_text)
        self.assertEqual(late_after['voltarine_messages_quarantined_total{flow="FREQ"}'], 0, late_text)
        self.assertEqual(late_after['voltarine_messages_received_total{flow="FREQ"}'], 4, late_text)
        again.stop()

        # The database goes away while nothing arrives: the health check says so.
        subprocess.run([self.pg_script, "stop", self.pg_folder], check=True, capture_output=True)
        unhealthy = until(lambda: get(mport, "/healthz")[0] == 503, timeout=60)
        status, _, reason = get(mport, "/healthz")
        self.assertTrue(unhealthy, (status, reason))
        self.assertTrue(reason.startswith("the last database transaction failed: "), reason)
        self.assertIsNone(program.proc.poll(), program.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
