"""The iris command end to end: the loopback program against the local IRIS
stand-in (scripts/services.d/iris) and PostgreSQL, with WebSocket
subscribers. Each test has a queue, a client and a database of its own.
"""
import json
import os
import re
import selectors
import signal
import socket
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request
import uuid

from voltarine_testing.harness import Program, ProgramTestCase, env, free_port, wait_for_port
from voltarine_testing.subscriber import Subscriber
from voltarine_testing import iris_standin
import archive_standin
from voltarine_testing.iris_standin import AmqpClient, StandIn, load_fixture

SAVED = r"^Message \S+ of creation time: .* Saved$"
AGAIN = r"^Message \S+ of creation time: .* already stored$"


def file_name(dataset):
    """A message id in the form IRIS gives: the name of the file it sent."""
    return f"{dataset}_{time.strftime('%Y%m%d%H%M', time.gmtime())}_{uuid.uuid4().hex[:12]}.json"


def message(records, subject=None, message_id=None, body=None, body_form=None):
    """One IRIS message of the records (or of a raw body), with a file name as
    its id; the stand-in sends it wrapped in a JSON string unless body_form
    says "plain"."""
    dataset = subject or (records[0]["dataset"] if records else "FREQ")
    m = {"subject": dataset, "message_id": message_id or file_name(dataset),
         "body": body if body is not None else json.dumps(records)}
    if body_form:
        m["body_form"] = body_form
    return m


def metrics(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=10) as reply:
        return reply.read().decode()


class IrisTestCase(ProgramTestCase):
    def setUp(self):
        super().setUp()
        for name in ("VOLTARINE_IRIS_ADMIN_URL", "VOLTARINE_IRIS_AMQP_PORT", "VOLTARINE_IRIS_TOKEN_URL"):
            if not env(name):
                if env("VOLTARINE_REQUIRE_SERVICES"):
                    self.fail(f"missing {name}: run through scripts/test")
                self.skipTest(f"missing {name}: run scripts/services start")
        self.iris = StandIn()
        self.creds = self.iris.new_queue()
        self.db = self.new_database()

    def secret_file(self, secret):
        path = os.path.join(self.home, f"secret-{uuid.uuid4().hex[:6]}")
        with open(path, "w", encoding="utf-8") as f:
            f.write(secret + "\n")
        os.chmod(path, 0o600)
        return path

    def start(self, creds=None, secret=None, port=None, extra=(), db_port=None, **program_options):
        creds = creds or self.creds
        password = os.path.join(self.home, "dbpassword")
        with open(password, "w", encoding="utf-8") as f:
            f.write(self.pg.password + "\n")
        os.chmod(password, 0o600)
        self.port = port or free_port()
        args = ["iris", "--non-interactive", "--queue", creds.queue, "--client-id", creds.client_id,
                "--secret-file", self.secret_file(secret or creds.secret),
                "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"),
                "--amqp-host", f"{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:{env('VOLTARINE_IRIS_AMQP_PORT')}",
                "-N", self.db, "-H", self.pg.host, "-P", str(db_port or self.pg.port), "-U", self.pg.user,
                "--dbpassword-file", password, "-s", str(self.port), "-i", "10ms", *extra]
        program = Program(args, self.home, stdin_terminal=False,
                          extra_env={"SSL_CERT_FILE": iris_standin.test_ca()}, **program_options)
        self.programs.append(program)
        return program

    def q(self, sql):
        return self.pg.query(sql, self.db)

    def hold_table_lock(self, table, seconds):
        """Another session takes the table and holds it for seconds: the
        program's transactions on it wait. Returns once the lock is held."""
        name = table.split(".")[-1]
        blocker = subprocess.Popen(
            ["psql", "-X", "-At", "-h", self.pg.host, "-p", self.pg.port, "-U", self.pg.user, "-d", self.db,
             "-c", f"BEGIN; LOCK TABLE {table} IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({seconds}); COMMIT;"],
            env=dict(os.environ, PGPASSWORD=self.pg.password), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(blocker.kill)
        iris_standin.wait_until(lambda: self.q(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
            f" WHERE c.relname = '{name}' AND l.mode = 'AccessExclusiveLock' AND l.granted") == "1",
            what="the table lock")
        return blocker

    def wait_done(self, total, timeout=60):
        return self.iris.wait_status(self.creds.queue, timeout=timeout, completed=total, available=0, locked=0)


class Iris(IrisTestCase):
    def test_datasets_are_stored_typed_delivered_and_completed(self):
        metrics_port = free_port()
        program = self.start(extra=("--metricsport", str(metrics_port)))
        self.assertTrue(wait_for_port(self.port), program.describe())
        everything = Subscriber(self.port, "all")
        freq_only = Subscriber(self.port, "freq", "FREQ")
        self.addCleanup(everything.close)
        self.addCleanup(freq_only.close)
        self.assertTrue(everything.connected.wait(30) and freq_only.connected.wait(30))
        files = ["BOALF.json", "FREQ.json", "MID.json", "BOALF.later-adds-field.json", "PN.json",
                 "PN.later-number-becomes-string.json", "SYSWARN.json"]
        sent = [message(load_fixture(f)) for f in files]
        for m in sent[:2]:  # older clients' property: the file it names wins over the id
            m["source_file_name"] = file_name(m["subject"])
        self.iris.publish(self.creds.queue, sent)
        self.assertTrue(program.wait_for("out", SAVED, count=len(sent)), program.describe())
        self.wait_done(len(sent))

        def column_types(table):
            return dict(line.split("|") for line in self.q(
                "SELECT column_name, data_type FROM information_schema.columns"
                f" WHERE table_schema = 'iris' AND table_name = '{table}'").splitlines())

        boalf = column_types("boalf")
        for column, kind in {"id": "bigint", "received_at": "timestamp with time zone", "message_id": "text",
                             "source_file": "text", "record": "jsonb", "settlementDate": "date",
                             "timeFrom": "timestamp with time zone", "levelFrom": "numeric",
                             "deemedBoFlag": "boolean", "bmUnit": "text", "amendmentFlag": "text"}.items():
            self.assertEqual(boalf.get(column), kind, (column, boalf))
        # Each record once, kept exactly as received; its message's id and file beside it.
        for m in sent:
            records = json.loads(m["body"])
            table = m["subject"].lower()
            stored = self.q(f"SELECT record::text FROM iris.{table} WHERE message_id = '{m['message_id']}'"
                            " ORDER BY id").splitlines()
            self.assertEqual([json.loads(r) for r in stored], records, m["subject"])
            self.assertEqual(self.q(f"SELECT DISTINCT source_file FROM iris.{table}"
                                    f" WHERE message_id = '{m['message_id']}'"),
                             m.get("source_file_name", m["message_id"]))
        # A value that does not fit its column: null there, kept in the record, said once.
        pn_later = json.loads(sent[5]["body"])
        self.assertEqual(self.q("SELECT count(*) FROM iris.pn WHERE \"levelFrom\" IS NULL"
                                " AND record->>'levelFrom' IS NOT NULL"), str(len(pn_later)))
        self.assertTrue(program.wait_for("err", r"did not fit their column", timeout=1), program.describe())
        said = re.search(r"(\d+) values of message \S+ \(PN\) did not fit", program.text("err"))
        self.assertIsNotNone(said, program.describe())
        self.assertGreaterEqual(int(said.group(1)), len(pn_later))
        exported = metrics(metrics_port)
        self.assertIn(f'voltarine_values_not_fitting_total{{flow="PN"}} {said.group(1)}', exported)
        self.assertIn('voltarine_messages_stored_total{flow="BOALF"} 2', exported)
        self.assertIn(f'voltarine_iris_bodies_total{{form="string-wrapped array"}} {len(sent)}', exported)
        # The feed's metrics under their feed-neutral names, for IRIS too.
        self.assertIn("\nvoltarine_feed_connected 1\n", exported)
        self.assertIn("\nvoltarine_feed_reconnections_total 0\n", exported)
        self.assertNotIn("voltarine_broker_", exported)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), str(len(sent)))
        # Every subscriber frame: the records with flow and messageId, sorted keys.
        self.assertTrue(everything.wait_for(len(sent)), everything.messages)
        self.assertTrue(freq_only.wait_for(1))
        for text, m in zip(everything.messages, sent):
            frame = json.loads(text)
            self.assertEqual(frame, [dict(r, flow=m["subject"], messageId=m["message_id"])
                                     for r in json.loads(m["body"])])
            self.assertEqual(text, json.dumps(frame, sort_keys=True, separators=(",", ":"),
                                              ensure_ascii=False).replace("<", "\\u003c")
                             .replace(">", "\\u003e").replace("&", "\\u0026"))
        time.sleep(0.5)  # nothing else comes for the FREQ subscriber
        self.assertEqual([json.loads(t)[0]["flow"] for t in freq_only.messages], ["FREQ"])

    def test_poison_and_redeliveries_are_settled_once(self):
        good = [message(load_fixture("FREQ.json")), message(load_fixture("MID.json"))]
        poison = [message([], subject="FREQ", body='[{"dataset": "FREQ", '),
                  message([], subject="FREQ", body=json.dumps(json.dumps([{"dataset": "FREQ"}]))),
                  message([], subject="bad name!", body='[{"dataset": "x"}]')]
        again = dict(good[0])  # the same message id published twice: stored once
        changed = json.loads(good[0]["body"])
        changed[0]["frequency"] = 42.5
        other = dict(good[0], body=json.dumps(changed))  # the same id with other content
        self.iris.publish(self.creds.queue, [good[0], poison[0], poison[1], again, other, good[1], poison[2]])
        program = self.start()
        self.assertTrue(program.wait_for("out", SAVED, count=2), program.describe())
        self.assertTrue(program.wait_for("out", AGAIN, count=1), program.describe())
        self.wait_done(7)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_rejected"), "4")
        reasons = self.q("SELECT reason FROM voltarine_rejected ORDER BY id")
        self.assertIn("error parsing data", reasons)
        self.assertRegex(self.q(f"SELECT reason FROM voltarine_rejected WHERE message_id = '{other['message_id']}'"),
                         r"^message id already stored with other content \(stored sha256:[0-9a-f]{64}, "
                         r"received sha256:[0-9a-f]{64}\)$")
        self.assertEqual(self.q("SELECT count(DISTINCT message_id) FROM iris.freq"), "1")
        self.assertEqual(self.q("SELECT count(*) FROM iris.freq"), str(len(json.loads(good[0]["body"]))))
        self.assertEqual(self.q("SELECT count(*) FROM iris.freq WHERE frequency = 42.5"), "0")
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "6")
        self.assertTrue(program.wait_for("err", r"quarantined", count=4), program.describe())
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())
        # Nothing comes back after a restart.
        second = self.start()
        self.assertTrue(wait_for_port(self.port), second.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("SYSWARN.json"))])
        self.assertTrue(second.wait_for("out", SAVED), second.describe())
        self.assertEqual(second.count("out", AGAIN), 0, second.describe())
        self.wait_done(8)

    def test_refusals_are_clear_and_never_show_the_secret(self):
        other = self.iris.new_queue()
        cases = [
            ("a wrong secret", dict(secret="wrong-" + self.creds.secret), r"IRIS refused the client credentials"),
            ("another client's queue", dict(creds=iris_standin.Credentials(
                other.queue, self.creds.client_id, self.creds.secret)), r"IRIS refused the token for queue"),
            ("a queue that does not exist", dict(creds=iris_standin.Credentials(
                "no-such-queue", self.creds.client_id, self.creds.secret)), r'IRIS queue "no-such-queue" not found'),
        ]
        for name, kwargs, text in cases:
            with self.subTest(name):
                program = self.start(**kwargs)
                # A configuration error: no restart mends it.
                self.assertEqual(program.exit_code(timeout=60), 78, program.describe())
                self.assertTrue(program.wait_for("err", text, timeout=1), program.describe())
                self.assertNotIn(self.creds.secret, program.describe())

    def test_another_connection_holding_the_queue_is_waited_for(self):
        holder = AmqpClient()
        self.addCleanup(holder.close)
        holder.authorise(self.creds)
        holder.receiver(self.creds.queue, credit=1)
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        program = self.start()
        self.assertTrue(program.wait_for("err", r"another connection holds IRIS queue", timeout=30),
                        program.describe())
        holder.close()
        self.assertTrue(program.wait_for("out", SAVED, timeout=60), program.describe())
        self.wait_done(1)

    def test_sigterm_while_waiting_to_connect_is_a_clean_stop(self):
        holder = AmqpClient()
        self.addCleanup(holder.close)
        holder.authorise(self.creds)
        holder.receiver(self.creds.queue, credit=1)
        program = self.start()
        self.assertTrue(program.wait_for("err", r"another connection holds IRIS queue", timeout=30),
                        program.describe())
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.exit_code(timeout=10), 0, program.describe())
        self.assertFalse(program.wait_for("err", r"Error connecting to IRIS", timeout=1), program.describe())

    def test_crash_and_broker_restart_lose_nothing_and_store_nothing_twice(self):
        # A crashed connection's locks hold until they expire: a short lock
        # brings those messages back within the test.
        self.creds = self.iris.new_queue(lock_duration=3)
        total = 400
        records = load_fixture("FREQ.json")
        sent = [message([dict(r, measurementTime=f"2024-06-01T10:{i // 60 % 60:02d}:{i % 60:02d}Z")
                         for r in records[:3]]) for i in range(total)]
        self.iris.publish(self.creds.queue, sent)
        program = self.start()
        self.assertTrue(program.wait_for("out", SAVED, count=50), program.describe())
        os.kill(program.proc.pid, 9)
        program.proc.wait()
        second = self.start()
        self.assertTrue(second.wait_for("out", SAVED, count=50), second.describe())
        self.iris.restart_after_kill9()
        self.assertTrue(second.wait_for("err", r"lost the connection to IRIS", timeout=30), second.describe())
        self.wait_done(total, timeout=180)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), str(total))
        self.assertEqual(self.q("SELECT count(DISTINCT message_id) FROM iris.freq"), str(total))
        self.assertEqual(self.q("SELECT count(*) FROM iris.freq"), str(total * 3))
        self.assertEqual(self.q("SELECT count(*) FROM (SELECT message_id, record FROM iris.freq"
                                " GROUP BY 1, 2 HAVING count(*) > 1) d"), "0")
        second.stop()
        self.assertEqual(second.exit_code(), 0, second.describe())

    def test_token_is_renewed_before_it_expires(self):
        self.creds = self.iris.new_queue(token_lifetime=6)
        program = self.start()
        self.assertTrue(wait_for_port(self.port), program.describe())
        for i in range(4):  # across two lifetimes of the token
            self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
            self.assertTrue(program.wait_for("out", SAVED, count=i + 1, timeout=30), program.describe())
            time.sleep(4)
        self.wait_done(4)
        self.assertEqual(program.count("err", r"lost the connection to IRIS"), 0, program.describe())

    def test_body_forms_of_several_datasets_are_stored_unwrapped_and_typed(self):
        program = self.start()
        self.assertTrue(wait_for_port(self.port), program.describe())
        everything = Subscriber(self.port, "all")
        self.addCleanup(everything.close)
        self.assertTrue(everything.connected.wait(30))
        files = ["FREQ.json", "FUELINST.json", "BOALF.json", "MID.json", "REMIT.json", "DISBSAD.json", "TEMP.json"]
        sent = [message(load_fixture(f)) for f in files]  # as IRIS sends them: string-wrapped
        sent += [message(load_fixture("FREQ.json"), body_form="plain"),  # a plain array
                 message(load_fixture("TEMP.json")[0], subject="TEMP",  # a single record
                         body=json.dumps(load_fixture("TEMP.json")[0]))]
        self.iris.publish(self.creds.queue, sent)
        self.assertTrue(program.wait_for("out", SAVED, count=len(sent)), program.describe())
        self.wait_done(len(sent))
        self.assertEqual(program.count("err", r"IRIS body form: string-wrapped array"), 1, program.describe())
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_rejected"), "0")
        # Each record as an object (never the escaped string), under its file.
        for m in sent:
            body = json.loads(m["body"])
            records = body if isinstance(body, list) else [body]
            table = m["subject"].lower()
            stored = self.q(f"SELECT jsonb_typeof(record), record::text, source_file FROM iris.{table}"
                            f" WHERE message_id = '{m['message_id']}' ORDER BY id").splitlines()
            self.assertEqual([r.split("|")[0] for r in stored], ["object"] * len(records), m["subject"])
            self.assertEqual([json.loads(r.split("|")[1]) for r in stored], records, m["subject"])
            self.assertEqual({r.split("|")[2] for r in stored}, {m["message_id"]})

        def types(table):
            return dict(line.split("|") for line in self.q(
                "SELECT column_name, data_type FROM information_schema.columns"
                f" WHERE table_schema = 'iris' AND table_name = '{table}'").splitlines())
        expected = {
            "freq": {"measurementTime": "timestamp with time zone", "frequency": "numeric"},
            "fuelinst": {"settlementDate": "date", "settlementPeriod": "numeric", "fuelType": "text"},
            "mid": {"startTime": "timestamp with time zone", "price": "numeric"},
            "remit": {"publishTime": "timestamp with time zone", "createdTime": "timestamp with time zone",
                      "outageProfile": "jsonb", "normalCapacity": "numeric", "cause": "text"},
            # "id" is one of the table's own columns: the field gets a suffix;
            # a field null at first is typed by its first value.
            "disbsad": {"id_field": "numeric", "partyId": "text", "isTendered": "boolean", "cost": "numeric"},
            "temp": {"measurementDate": "date", "temperature": "numeric"},
        }
        for table, columns in expected.items():
            got = types(table)
            for column, kind in columns.items():
                self.assertEqual(got.get(column), kind, (table, column, got))
        self.assertEqual(self.q("SELECT \"outageProfile\"->1->>'capacity' FROM iris.remit"), "175.5")
        self.assertEqual(self.q("SELECT \"createdTime\" = '2024-06-01T09:09:05Z' FROM iris.remit"), "t")
        self.assertEqual(self.q("SELECT string_agg(\"id_field\"::text || ':' || coalesce(\"partyId\", '-'), ',' "
                                "ORDER BY id) FROM iris.disbsad"), "1:-,2:NGESO")
        # Subscribers get the records unwrapped, with flow and messageId.
        self.assertTrue(everything.wait_for(len(sent)), everything.messages)
        for text, m in zip(everything.messages, sent):
            body = json.loads(m["body"])
            records = body if isinstance(body, list) else [body]
            self.assertEqual(json.loads(text), [dict(r, flow=m["subject"], messageId=m["message_id"])
                                                for r in records])

    def test_a_database_that_stops_answering_with_messages_held_costs_no_dead_letter(self):
        # Without renewal each held message would expire three times and,
        # at two deliveries, be dead-lettered.
        lock = 2
        self.creds = self.iris.new_queue(lock_duration=lock, max_delivery_count=2)
        metrics_port = free_port()
        program = self.start(extra=("--metricsport", str(metrics_port)))
        first = message(load_fixture("FREQ.json"))
        self.iris.publish(self.creds.queue, [first])
        self.assertTrue(program.wait_for("out", SAVED), program.describe())
        blocker = self.hold_table_lock("iris.freq", 4 * lock + 1)
        held = [message(load_fixture("FREQ.json")) for _ in range(20)]
        self.iris.publish(self.creds.queue, held)
        self.iris.wait_status(self.creds.queue, locked=20, available=0)
        # A wait of a few seconds is said once, and the health check says so while it lasts.
        self.assertTrue(program.wait_for("err", r"the database has not answered for 5 s", timeout=20),
                        program.describe())
        with self.assertRaises(urllib.error.HTTPError) as unhealthy:
            urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/healthz", timeout=10)
        self.assertEqual(unhealthy.exception.code, 503)
        self.assertIn("the database has not answered for", unhealthy.exception.read().decode())
        self.assertEqual(blocker.wait(timeout=60), 0, blocker.stderr.read())
        self.assertTrue(program.wait_for("err", r"the database answered after \d+ s"), program.describe())
        self.assertTrue(program.wait_for("out", SAVED, count=21), program.describe())
        status = self.wait_done(21)
        self.assertEqual((status["lock_expiries"], status["deadlettered"]), (0, 0), status)
        self.assertGreaterEqual(status["renewals"], 20, status)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "21")
        self.assertEqual(self.q("SELECT count(DISTINCT message_id) FROM iris.freq"), "21")
        self.assertEqual(program.count("out", AGAIN), 0, program.describe())

    def test_a_dead_lettered_message_is_stored_once_from_the_sub_queue(self):
        self.creds = self.iris.new_queue(lock_duration=1, max_delivery_count=1)
        dead, live = message(load_fixture("MID.json")), message(load_fixture("FREQ.json"))
        self.iris.publish(self.creds.queue, [dead])
        taker = AmqpClient()  # takes it and never settles: its lock expires
        taker.authorise(self.creds)
        self.assertEqual(taker.receiver(self.creds.queue, credit=1).receive(timeout=30).id, dead["message_id"])
        taker.close()
        self.iris.wait_status(self.creds.queue, deadlettered=1, available=0, locked=0)
        self.iris.publish(self.creds.queue, [live])
        metrics_port = free_port()
        program = self.start(extra=("--metricsport", str(metrics_port)))
        self.assertTrue(program.wait_for("out", SAVED, count=2), program.describe())
        self.assertTrue(program.wait_for(
            "err", rf"IRIS message {re.escape(dead['message_id'])} \(MID\) received from the dead-letter sub-queue"
                   r" \(dead-lettered: MaxDeliveryCountExceeded\)", timeout=1), program.describe())
        self.iris.wait_status(self.creds.queue, deadlettered=0, deadletter_completed=1, completed=1)
        self.assertEqual(self.q("SELECT count(*) FROM iris.mid"), str(len(load_fixture("MID.json"))))
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "2")
        self.assertIn("voltarine_iris_dead_letters_received_total 1", metrics(metrics_port))

    def test_detaches_and_forced_closes_are_survived_without_losing_a_message(self):
        self.creds = self.iris.new_queue(link_idle_timeout=2)
        program = self.start()
        self.assertTrue(wait_for_port(self.port), program.describe())
        # An idle link is detached by the service and attached again at once.
        self.assertTrue(program.wait_for("err", r"IRIS detached the idle queue link \(IdleTimerExpired\)", count=2,
                                         timeout=30), program.describe())
        sent = [message(load_fixture("FREQ.json"))]
        self.iris.publish(self.creds.queue, sent)
        self.assertTrue(program.wait_for("out", SAVED, count=1), program.describe())
        # A link whose token the service wants renewed: a new token, then the link again.
        self.iris.detach(self.creds.queue, "token")
        self.assertTrue(program.wait_for("err", r"IRIS detached the queue link for a new token \(RenewToken\)"),
                        program.describe())
        self.assertTrue(program.wait_for("err", r"IRIS queue link attached again", count=3), program.describe())
        sent.append(message(load_fixture("MID.json")))
        self.iris.publish(self.creds.queue, sent[-1:])
        self.assertTrue(program.wait_for("out", SAVED, count=2), program.describe())
        self.assertEqual(program.count("err", r"lost the connection to IRIS"), 0, program.describe())
        # A connection the service closes is made again.
        self.iris.close_connections("amqp:connection:forced")
        self.assertTrue(program.wait_for("err", r"lost the connection to IRIS: .*amqp:connection:forced"),
                        program.describe())
        sent.append(message(load_fixture("TEMP.json")))
        self.iris.publish(self.creds.queue, sent[-1:])
        self.assertTrue(program.wait_for("out", SAVED, count=3), program.describe())
        self.wait_done(3)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "3")
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())

    def test_kill_9_with_locks_held_brings_the_messages_back_once_their_locks_expire(self):
        self.creds = self.iris.new_queue(lock_duration=3)
        program = self.start()
        self.assertTrue(wait_for_port(self.port), program.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        self.assertTrue(program.wait_for("out", SAVED), program.describe())
        self.hold_table_lock("iris.freq", 8)  # the loader waits: messages stay held
        held = [message(load_fixture("FREQ.json")) for _ in range(10)]
        self.iris.publish(self.creds.queue, held)
        self.iris.wait_status(self.creds.queue, locked=10, available=0)
        os.kill(program.proc.pid, 9)
        program.proc.wait()
        # The crashed connection's locks are not given back: they expire.
        status = self.iris.wait_status(self.creds.queue, locked=0, available=10, timeout=30)
        self.assertGreaterEqual(status["lock_expiries"], 10, status)
        second = self.start()
        # The transaction the killed program had sent may still commit once
        # the table is free: its message comes again as already stored.
        self.assertTrue(second.wait_for("out", f"{SAVED}|{AGAIN}", count=10), second.describe())
        self.wait_done(11)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "11")
        self.assertEqual(self.q("SELECT count(*) FROM (SELECT message_id FROM iris.freq GROUP BY 1"
                                " HAVING count(*) <> " + str(len(load_fixture("FREQ.json"))) + ") d"), "0")

    def test_a_body_past_the_limit_is_quarantined_unparsed_and_ingestion_goes_on(self):
        # The loopback build's limit is 1 MiB (64 MiB in the real build).
        records = [{"dataset": "FREQ", "measurementTime": "2024-06-01T10:00:00Z", "frequency": 50.0,
                    "note": "x" * 1000} for _ in range(1100)]
        big, after = message(records, body_form="plain"), message(load_fixture("FREQ.json"))
        self.iris.publish(self.creds.queue, [big, after])
        program = self.start()
        self.assertTrue(program.wait_for("out", SAVED, count=1), program.describe())
        self.wait_done(2)
        self.assertEqual(self.q("SELECT message_id, reason, body_length, octet_length(body) FROM voltarine_rejected"),
                         f"{big['message_id']}|error reading message: body too large: {len(big['body'])} bytes, "
                         f"more than 1048576|{len(big['body'])}|1048576")
        self.assertEqual(self.q("SELECT count(DISTINCT message_id) FROM iris.freq"), "1")
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "2")

    def test_a_stop_does_not_wait_for_a_database_that_does_not_answer(self):
        program = self.start()
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        self.assertTrue(program.wait_for("out", SAVED), program.describe())
        blocker = self.hold_table_lock("iris.freq", 50)
        waiting = message(load_fixture("FREQ.json"))
        self.iris.publish(self.creds.queue, [waiting])
        self.iris.wait_status(self.creds.queue, locked=1)
        stopped_at = time.time()
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.exit_code(timeout=10), 0, program.describe())
        self.assertLess(time.time() - stopped_at, 10)
        self.assertTrue(program.wait_for("err", r"stopping: cancelling the database calls still waiting", timeout=1),
                        program.describe())
        # Left unsettled, and released: nothing of it was stored.
        self.iris.wait_status(self.creds.queue, locked=0, available=1, completed=1)
        blocker.kill()
        self.q(f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(50)%'"
               " AND pid <> pg_backend_pid()")
        again = self.start()
        self.assertTrue(again.wait_for("out", SAVED), again.describe())
        self.wait_done(2)
        self.assertEqual(self.q("SELECT count(DISTINCT message_id) FROM iris.freq"), "2")

    def test_a_stop_is_bounded_when_the_work_in_hand_does_not_return(self):
        # Standard output is a small pipe nobody reads: once it and the
        # program's own buffer are full, the loader's next line never returns.
        total = 1200
        self.creds = self.iris.new_queue(lock_duration=5)  # what was held comes back soon after the stop
        records = [[{"dataset": "FREQ", "measurementTime": f"2024-06-01T10:{i // 60 % 60:02d}:{i % 60:02d}Z",
                     "frequency": 50.0 + i / 10000}] for i in range(total)]
        for first in range(0, total, 200):
            self.iris.publish(self.creds.queue, [message(r) for r in records[first:first + 200]])
        program = self.start(read_stdout=False, stdout_pipe_bytes=4096)
        # The ledger exists once the program has connected (its tables come first).
        self.assertTrue(program.wait_for("err", r"connected to IRIS queue", timeout=60), program.describe())
        stored = lambda: int(self.q("SELECT count(*) FROM voltarine_ingested"))
        iris_standin.wait_until(lambda: stored() > 0, what="the first message stored")
        seen = [-1]

        def stalled():
            now, before = stored(), seen[0]
            seen[0] = now
            return now == before
        iris_standin.wait_until(stalled, timeout=60, what="the loader held by standard output", interval=2)
        self.assertLess(seen[0], total)
        stopped_at = time.time()
        program.proc.send_signal(signal.SIGTERM)
        program.proc.wait(timeout=30)
        ended_after = time.time() - stopped_at
        self.assertEqual(program.exit_code(timeout=30), 0, program.describe())
        self.assertLess(ended_after, 10)  # the bound of a stop, the exit included
        program.proc.stdout.close()
        self.assertTrue(program.wait_for("err", r"stopping: abandoning the work still in hand", timeout=1),
                        program.describe())
        # What was in hand comes again: every message stored once in the end.
        again = self.start()
        self.wait_done(total, timeout=120)
        self.assertEqual(stored(), total)
        self.assertEqual(self.q("SELECT count(*) FROM iris.freq"), str(total))
        again.stop()
        self.assertEqual(again.exit_code(), 0, again.describe())


class Archive(IrisTestCase):
    """The IRIS Archive's files, stored once under their names whichever road
    brought them: the backfill command, and iris --fill-gaps beside the live
    queue."""
    DATASETS = ["BOALF", "BOD", "FREQ", "FUELINST", "MID", "TEMP"]

    def setUp(self):
        super().setUp()
        if not env("VOLTARINE_ARCHIVE_ADMIN_URL"):
            self.fail("missing VOLTARINE_ARCHIVE_ADMIN_URL: run through scripts/test")
        self.archive = archive_standin.ArchiveStandIn()
        self.archive.reset(blobs=True)
        self.addCleanup(self.archive.reset, True)
        self.archive.seed(days=3, start="2024-06-01", files_per_day=2, datasets=self.DATASETS)
        self.archive.settings(page_size=7)  # listings of several pages
        self.files = self.archive.files(limit=1000)

    def backfill(self, *extra):
        password = os.path.join(self.home, "dbpassword")
        with open(password, "w", encoding="utf-8") as f:
            f.write(self.pg.password + "\n")
        os.chmod(password, 0o600)
        args = ["backfill", "--non-interactive", "--from", "2024-06-01T00:00:00Z", "--to", "2024-06-04T00:00:00Z",
                "--archive-url", env("VOLTARINE_ARCHIVE_URL"),
                "-N", self.db, "-H", self.pg.host, "-P", str(self.pg.port), "-U", self.pg.user,
                "--dbpassword-file", password, *extra]
        program = Program(args, self.home, stdin_terminal=False,
                          extra_env={"SSL_CERT_FILE": archive_standin.test_ca()})
        self.programs.append(program)
        return program

    def stored_files(self):
        rows = self.q("SELECT message_id FROM voltarine_ingested ORDER BY 1")
        return rows.split("\n") if rows else []

    def test_backfill_stores_each_file_once_through_failures_and_again_stores_nothing(self):
        names = sorted(f["file_name"] for f in self.files)
        self.assertEqual(len(names), 3 * 2 * len(self.DATASETS))
        # Busy answers, a cut download and a file gone after its listing: the
        # first two are waited out, the third counted and skipped.
        self.archive.fault("busy", count=2, retry_after=1)
        self.archive.fault("cut", count=1, bytes=10, ops=["get"])
        self.archive.fault("vanish", count=1)
        first = self.backfill()
        self.assertEqual(first.exit_code(timeout=180), 0, first.describe())
        stored = self.stored_files()
        self.assertEqual(len(stored), len(set(stored)))
        self.assertEqual(len(stored), len(names) - 1)
        # The summary counts every file, once the last one is stored.
        self.assertTrue(first.wait_for("err", f"{len(names)} files listed, {len(stored)} stored, 0 already stored"
                                       r" \(0 skipped without a download\), 0 quarantined, 1 gone, 0 failed",
                                       timeout=1), first.describe())
        self.assertTrue(set(stored) <= set(names))
        # Each file's records in its dataset's table, known by the file, and
        # received when the file went out over IRIS.
        self.assertEqual(self.q("SELECT count(DISTINCT source_file) FROM iris.freq"),
                         str(len([n for n in stored if n.startswith("FREQ_")])))
        uploads = {f["file_name"]: f["tags"]["UploadTime"] for f in self.files}
        for line in self.q("SELECT DISTINCT source_file, to_char(received_at AT TIME ZONE 'UTC',"
                           " 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM iris.bod").splitlines():
            source_file, received_at = line.split("|")
            self.assertEqual(received_at, uploads[source_file], source_file)
        # Again over the same range: nothing downloaded, nothing stored twice.
        again = self.backfill()
        self.assertEqual(again.exit_code(timeout=120), 0, again.describe())
        self.assertTrue(again.wait_for("err", r" 0 stored, ", timeout=1), again.describe())
        self.assertEqual(self.stored_files(), stored)

    def test_a_stopped_backfill_resumes_and_stores_nothing_twice(self):
        self.archive.fault("slow", count=1000, seconds=0.2, ops=["get"])
        first = self.backfill()
        iris_standin.wait_until(lambda: self.q("SELECT to_regclass('voltarine_ingested') IS NOT NULL") == "t"
                                and len(self.stored_files()) >= 5, timeout=120, what="some files stored")
        first.proc.send_signal(signal.SIGTERM)
        self.assertEqual(first.exit_code(timeout=30), 0, first.describe())
        partial = len(self.stored_files())
        self.assertLess(partial, len(self.files))
        self.archive.reset(blobs=False)
        again = self.backfill()
        self.assertEqual(again.exit_code(timeout=180), 0, again.describe())
        stored = self.stored_files()
        self.assertEqual(sorted(stored), sorted(f["file_name"] for f in self.files))

    def test_fill_gaps_meets_the_live_queue_in_the_ledger(self):
        # A database whose last message was stored long ago (the TEMP files,
        # their ledger entries made old), and a subscriber known from an
        # earlier run, away while the gap is filled.
        first = self.backfill("--datasets", "TEMP")
        self.assertEqual(first.exit_code(timeout=120), 0, first.describe())
        earlier = self.start()
        self.assertTrue(wait_for_port(self.port), earlier.describe())
        away = Subscriber(self.port, "away")
        self.assertTrue(away.connected.wait(30))
        away.close()
        earlier.stop()
        self.assertEqual(earlier.exit_code(), 0, earlier.describe())
        self.q("UPDATE voltarine_ingested SET stored_at = '2024-06-01T00:00:00Z'")
        # Some of the archive's files also come live, under the same names.
        live = [f for f in self.files if f["dataset"] in ("FREQ", "MID")]
        self.iris.publish(self.creds.queue, self.archive.iris_messages(live))
        program = self.start(extra=("--fill-gaps", "--archive-url", env("VOLTARINE_ARCHIVE_URL")))
        self.assertTrue(program.wait_for("err", r"filling gaps: the last message was stored at 2024-06-01T00:00:00Z",
                                         timeout=60), program.describe())
        self.wait_done(len(live), timeout=120)
        iris_standin.wait_until(lambda: len(self.stored_files()) == len(self.files), timeout=120,
                                what="every file stored")
        stored = self.stored_files()
        self.assertEqual(sorted(stored), sorted(f["file_name"] for f in self.files))
        self.assertEqual(self.q("SELECT count(*) FROM iris.freq"),
                         str(sum(len(json.loads(f["records"])) for f in self.files if f["dataset"] == "FREQ")))
        # The subscriber gets each file it missed once, live or filled; the
        # TEMP files were stored before it was known.
        missed = sorted(f["file_name"] for f in self.files if f["dataset"] != "TEMP")
        back = Subscriber(self.port, "away")
        self.addCleanup(back.close)
        self.assertTrue(back.wait_for(len(missed), timeout=60), back.messages)
        time.sleep(0.5)  # nothing more comes
        self.assertEqual(sorted(json.loads(t)[0]["messageId"] for t in back.messages), missed)
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())

    def test_a_file_filled_from_the_archive_then_sent_live_is_already_stored(self):
        # The gap filled while the queue still holds some of its files: the
        # archive keeps a file's text, IRIS sends it wrapped in a JSON string;
        # the copy that comes second is the same file, already stored, never
        # "other content" in the quarantine.
        first = self.backfill("--datasets", "TEMP")
        self.assertEqual(first.exit_code(timeout=120), 0, first.describe())
        self.q("UPDATE voltarine_ingested SET stored_at = '2024-06-01T00:00:00Z'")
        program = self.start(extra=("--fill-gaps", "--archive-url", env("VOLTARINE_ARCHIVE_URL")))
        self.assertTrue(program.wait_for("err", r"IRIS Archive \S+ to \S+: \d+ files listed", timeout=120),
                        program.describe())
        stored = self.stored_files()
        self.assertEqual(sorted(stored), sorted(f["file_name"] for f in self.files))
        live = [f for f in self.files if f["dataset"] in ("FREQ", "MID")]
        self.iris.publish(self.creds.queue, self.archive.iris_messages(live))
        self.wait_done(len(live), timeout=120)
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_rejected"), "0",
                         self.q("SELECT message_id, reason FROM voltarine_rejected"))
        self.assertEqual(program.count("out", r"already stored"), len(live), program.describe())
        self.assertEqual(self.stored_files(), stored)
        self.assertEqual(self.q("SELECT count(*) FROM iris.freq"),
                         str(sum(len(json.loads(f["records"])) for f in self.files if f["dataset"] == "FREQ")))
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())

    def test_a_stop_does_not_wait_for_downloads_the_archive_keeps_busy(self):
        # Every download answered busy with a long Retry-After: the gap fill
        # waits, the queue goes on, and a stop ends the waits at once, with
        # nothing for the stop's grace to cancel.
        first = self.backfill("--datasets", "TEMP")
        self.assertEqual(first.exit_code(timeout=120), 0, first.describe())
        self.q("UPDATE voltarine_ingested SET stored_at = '2024-06-01T00:00:00Z'")
        self.archive.fault("busy", count=10000, retry_after=60, ops=["get"])
        program = self.start(extra=("--fill-gaps", "--archive-url", env("VOLTARINE_ARCHIVE_URL")))
        iris_standin.wait_until(lambda: any(r["op"] == "get" and r["status"] == 503 for r in self.archive.requests()),
                                timeout=60, what="a download answered busy")
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        self.assertTrue(program.wait_for("out", SAVED), program.describe())
        program.proc.send_signal(signal.SIGTERM)
        self.assertEqual(program.exit_code(timeout=30), 0, program.describe())
        self.assertEqual(program.count("err", r"stopping: cancelling the database calls"), 0, program.describe())
        self.assertEqual(len(self.stored_files()), sum(1 for f in self.files if f["dataset"] == "TEMP") + 1)

    def test_a_stop_while_the_gap_fill_waits_on_a_locked_ledger_ends_within_its_bound(self):
        # The gap fill's listing asks the ledger which files it holds; an
        # operator's lock keeps that query waiting far past the stop's bound.
        # The stop ends the process anyway, with status 0.
        first = self.backfill("--datasets", "TEMP")
        self.assertEqual(first.exit_code(timeout=120), 0, first.describe())
        self.q("UPDATE voltarine_ingested SET stored_at = '2024-06-01T00:00:00Z'")
        temp = sum(1 for f in self.files if f["dataset"] == "TEMP")
        self.archive.fault("slow", count=10000, seconds=1, ops=["find"])  # a page a second
        program = self.start(extra=("--fill-gaps", "--archive-url", env("VOLTARINE_ARCHIVE_URL")))
        iris_standin.wait_until(lambda: len(self.stored_files()) > temp, timeout=60, what="a file stored")
        self.hold_table_lock("voltarine_ingested", 300)
        iris_standin.wait_until(lambda: self.q(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
            " AND query LIKE 'SELECT message_id FROM voltarine_ingested%'") != "0",
            timeout=60, what="the listing waiting on the lock")
        program.proc.send_signal(signal.SIGTERM)
        # Within its 10 s bound; the ledger's lock timeout (60 s) would end the wait much later.
        self.assertEqual(program.exit_code(timeout=30), 0, program.describe())


class BreakableProxy:
    """A TCP proxy in front of PostgreSQL that the test can break: broken, it
    ends every connection it carries and every new one as soon as it is
    accepted (counted, so the test sees the program try again)."""

    def __init__(self, host, port):
        self.target = (host, int(port))
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.broken = False
        self.refused = 0
        self.pairs = []
        self.lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.running = True
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while self.running:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.broken:
                    client.close()
                    self.refused += 1
                    self.cond.notify_all()
                    continue
            try:
                server = socket.create_connection(self.target)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.pairs.append((client, server))
            threading.Thread(target=self._carry, args=(client, server), daemon=True).start()

    @staticmethod
    def _carry(client, server):
        selector = selectors.DefaultSelector()
        selector.register(client, selectors.EVENT_READ, server)
        selector.register(server, selectors.EVENT_READ, client)
        try:
            while True:
                for key, _ in selector.select():
                    data = key.fileobj.recv(65536)
                    if not data:
                        return
                    key.data.sendall(data)
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def break_(self):
        with self.lock:
            self.broken = True
            for client, server in self.pairs:
                for sock in (client, server):
                    try:
                        sock.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass
            self.pairs = []

    def mend(self):
        with self.lock:
            self.broken = False

    def wait_refused(self, count, timeout=60):
        with self.lock:
            return self.cond.wait_for(lambda: self.refused >= count, timeout=timeout)

    def close(self):
        self.running = False
        self.break_()
        self.listener.close()


TIME_STAMP = r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} "


class IrisLogs(IrisTestCase):
    """What the operator reads in the log: the connection, the database's
    health, and with --quiet a summary in place of the line per message."""

    def test_each_connection_to_the_queue_is_said_once(self):
        program = self.start(extra=("--log-format", "journal"))
        connected = (r"^<5>connected to IRIS queue " + re.escape(self.creds.queue) + " as client "
                     + re.escape(self.creds.client_id) + "$")
        self.assertTrue(program.wait_for("err", connected), program.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        self.assertTrue(program.wait_for("out", SAVED), program.describe())
        self.assertEqual(program.count("err", connected), 1, program.describe())
        # The service closes the connection: the loss is a warning, the new
        # connection is said again.
        self.iris.close_connections("amqp:connection:forced")
        self.assertTrue(program.wait_for("err", r"^<4>lost the connection to IRIS: "), program.describe())
        self.assertTrue(program.wait_for("err", connected, count=2), program.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("MID.json"))])
        self.assertTrue(program.wait_for("out", SAVED, count=2), program.describe())
        self.assertEqual(program.count("err", connected), 2, program.describe())
        # In the journal's form every line has its level and no time stamp.
        for line in program.text("err").splitlines():
            self.assertRegex(line, r"^<[3-7]>\S", program.describe())
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())

    def test_the_database_going_away_and_coming_back_is_said_once_each(self):
        proxy = BreakableProxy(self.pg.host, self.pg.port)
        self.addCleanup(proxy.close)
        program = self.start(db_port=proxy.port)
        self.assertTrue(program.wait_for("err", r"connected to IRIS queue"), program.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        self.assertTrue(program.wait_for("out", SAVED), program.describe())
        proxy.break_()
        down = TIME_STAMP + r"ERROR health check: the database does not answer: \S"
        self.assertTrue(program.wait_for("err", down), program.describe())
        # The probe keeps asking (each attempt refused), and says nothing more.
        self.assertTrue(proxy.wait_refused(3), program.describe())
        self.assertEqual(program.count("err", r"the database does not answer"), 1, program.describe())
        self.assertEqual(program.count("err", r"answers again"), 0, program.describe())
        # Every line is a whole log line: libpq's explanation is folded into it.
        for line in program.text("err").splitlines():
            self.assertRegex(line, TIME_STAMP + r"(ERROR|WARNING|NOTICE|INFO|DEBUG) ", program.describe())
        self.assertNotIn("SQL error", program.text("out"), "the probe keeps out of the statement log")
        proxy.mend()
        up = TIME_STAMP + r"NOTICE health check: the database answers again$"
        self.assertTrue(program.wait_for("err", up), program.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("MID.json"))])
        self.assertTrue(program.wait_for("out", SAVED, count=2), program.describe())
        self.assertEqual(program.count("err", r"the database does not answer"), 1, program.describe())
        self.assertEqual(program.count("err", r"answers again"), 1, program.describe())
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())

    def test_quiet_prints_no_line_per_message_and_a_summary_instead(self):
        program = self.start(extra=("--quiet", "--summary-interval", "1s"))
        self.assertTrue(wait_for_port(self.port), program.describe())
        good = [message(load_fixture(f)) for f in ("FREQ.json", "MID.json", "TEMP.json")]
        poison = message([], subject="FREQ", body='[{"dataset": "FREQ", ')
        self.iris.publish(self.creds.queue, good + [poison, dict(good[0])])
        self.wait_done(5)
        summary = re.compile(TIME_STAMP + r"INFO in the last \d+ s: (\d+) messages stored, (\d+) quarantined, "
                             r"(\d+) already stored; (\d+) waiting for subscribers; [\d.]+ messages/s$")

        def totals():
            found = [summary.match(line) for line in program.text("err").splitlines()]
            return [sum(int(m.group(i)) for m in found if m) for i in (1, 2, 3)]

        iris_standin.wait_until(lambda: totals() == [3, 1, 1], timeout=30, what="the summaries' counts")
        self.assertTrue(program.wait_for("err", summary.pattern, count=3), program.describe())
        self.assertEqual(program.count("out", r"Saved|already stored"), 0, program.describe())
        self.assertEqual(self.q("SELECT count(*) FROM voltarine_ingested"), "4")
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())


if __name__ == "__main__":
    unittest.main()
