#!/usr/bin/python3
"""What a service manager and an operator see before and at start: the exit
statuses (2 usage, 78 configuration and credentials, 1 transient), the
preflight (--check) and where the subscriber queue lives (--data-dir).

The loopback program against the local PostgreSQL, broker and IRIS stand-in,
as in iris_test.py; run through ctest (tests/e2e/CMakeLists.txt).
"""
import json
import os
import re
import socket
import tempfile
import shutil
import unittest
import uuid

from voltarine_testing.harness import Program, env, free_port, wait_for_port
from voltarine_testing import iris_standin
from voltarine_testing.iris_standin import Credentials, load_fixture
from iris_test import IrisTestCase, message

STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", re.M)
USAGE, CONFIGURATION, TRANSIENT = 2, 78, 1


class Operator(IrisTestCase):
    def setUp(self):
        super().setUp()
        self.secrets = tempfile.mkdtemp(prefix="voltarine-e2e-secrets-")
        self.addCleanup(shutil.rmtree, self.secrets, True)

    def file(self, content, mode=0o600):
        path = os.path.join(self.secrets, uuid.uuid4().hex[:8])
        with open(path, "w", encoding="utf-8") as f:
            f.write(content + "\n")
        os.chmod(path, mode)
        return path

    def role_without_rights(self):
        """A login role that may connect to the test's database and create
        nothing in it; its name and password."""
        role, password = "e2e_" + uuid.uuid4().hex[:10], uuid.uuid4().hex
        self.pg.query(f"CREATE ROLE {role} LOGIN PASSWORD '{password}'")
        self.addCleanup(self.pg.query, f"DROP ROLE IF EXISTS {role}")
        return role, password

    def iris_args(self, creds=None, secret_file=None, db_password_file=None, db_user=None, db_port=None,
                  port=None):
        creds = creds or self.creds
        return ["iris", "--non-interactive", "--queue", creds.queue, "--client-id", creds.client_id,
                "--secret-file", secret_file or self.file(creds.secret),
                "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"),
                "--amqp-host", f"{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:{env('VOLTARINE_IRIS_AMQP_PORT')}",
                "-N", self.db, "-H", self.pg.host, "-P", str(db_port or self.pg.port),
                "-U", db_user or self.pg.user,
                "--dbpassword-file", db_password_file or self.file(self.pg.password),
                "-s", str(port or free_port())]

    def run_args(self, key=None, port=None):
        return ["run", "--non-interactive", "--key-file", self.file(key or env("VOLTARINE_BROKER_KEY")),
                "-c", "e2e-" + uuid.uuid4().hex[:12], "-N", self.db, "-H", self.pg.host, "-P", self.pg.port,
                "-U", self.pg.user, "--dbpassword-file", self.file(self.pg.password),
                "-s", str(port or free_port())]

    def program(self, args):
        program = Program(args, self.home, stdin_terminal=False,
                          extra_env={"SSL_CERT_FILE": iris_standin.test_ca(), "PGPASSWORD": None,
                                     "PGPASSFILE": None})
        self.programs.append(program)
        return program

    def test_exit_status_tells_a_restart_from_a_fix(self):
        role, role_password = self.role_without_rights()
        cases = [
            # name, arguments, status, what standard error says
            ("usage error: every missing option at once, no time stamp", ["iris", "--non-interactive"], USAGE,
             "--queue is required; --client-id is required; --secret-file is required; --dbname is required"),
            ("usage error of run: the key and the database at once", ["run", "--non-interactive"], USAGE,
             "--key or --key-file is required; --dbname is required"),
            ("a wrong secret at the token endpoint", self.iris_args(secret_file=self.file("wrong-secret")),
             CONFIGURATION, "IRIS refused the client credentials: invalid_client"),
            ("an unknown queue", self.iris_args(creds=Credentials("no-such-queue", self.creds.client_id,
                                                                  self.creds.secret)),
             CONFIGURATION, 'IRIS queue "no-such-queue" not found'),
            ("a wrong database password", self.iris_args(db_password_file=self.file("wrong-password")),
             CONFIGURATION, "(SQLSTATE 28P01)"),
            ("a role that may not create the schema",
             self.iris_args(db_user=role, db_password_file=self.file(role_password)),
             CONFIGURATION, "(SQLSTATE 42501)"),
            ("a world-readable secret file", self.iris_args(secret_file=self.file(self.creds.secret, 0o644)),
             CONFIGURATION, "is accessible by group or others (mode 0644)"),
            ("a database not reachable (a closed port)", self.iris_args(db_port=free_port()), TRANSIENT,
             "Error connecting to Database: "),
        ]
        for name, args, status, says in cases:
            with self.subTest(name):
                program = self.program(args)
                self.assertEqual(program.exit_code(timeout=60), status, program.describe())
                self.assertIn(says, program.text("err"), program.describe())
                self.assertNotIn(self.creds.secret, program.describe())
                if status == USAGE:
                    self.assertIsNone(STAMP.search(program.text("err")), program.describe())
                    self.assertIn("voltarine --help", program.text("err"))
                else:
                    self.assertRegex(program.text("err"), re.compile(STAMP.pattern + r".*" + re.escape(says), re.M))
        # Nothing was taken from the queue by the refused starts.
        self.assertEqual(self.iris.status(self.creds.queue)["deliveries"], 0)

    def check(self, args):
        program = self.program(args + ["--check"])
        status = program.exit_code(timeout=90)
        return program, status

    def test_check_prints_a_line_per_check_and_takes_nothing(self):
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        metrics_port = free_port()
        program, status = self.check(self.iris_args() + ["--metricsport", str(metrics_port)])
        self.assertEqual(status, 0, program.describe())
        lines = program.lines["out"]
        expected = [r"^secret file --secret-file \S+: ok$", r"^secret file --dbpassword-file \S+: ok$",
                    rf'^database "{self.db}" at \S+ as \S+: ok$', r"^database rights: ok$",
                    r"^IRIS token from https://\S+: ok$", rf'^IRIS queue "{self.creds.queue}": ok$',
                    r"^subscriber port 0\.0\.0\.0:\d+: ok$", rf"^metrics port 0\.0\.0\.0:{metrics_port}: ok$"]
        self.assertEqual(len(lines), len(expected), program.describe())
        for line, pattern in zip(lines, expected):
            self.assertRegex(line, pattern)
        # The queue was attached and detached: its message is still there, never handed out.
        status = self.iris.wait_status(self.creds.queue, available=1, locked=0, connections=0)
        self.assertEqual(status["deliveries"], 0, status)
        # No DDL: the schema and the tables are still to be made.
        self.assertEqual(self.q("SELECT count(*) FROM pg_namespace WHERE nspname = 'iris'"), "0")
        self.assertEqual(self.q("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'voltarine_%'"), "0")
        self.assertNotIn(self.creds.secret, program.describe())
        self.assertFalse(os.path.exists(os.path.join(self.home, "Voltarine")))

        program, status = self.check(self.run_args())
        self.assertEqual(status, 0, program.describe())
        for pattern in [r"^secret file --key-file \S+: ok$", r"^database rights: ok$", r"^BMRS broker \S+: ok$",
                        r"^subscriber port \S+: ok$"]:
            self.assertTrue(any(re.search(pattern, line) for line in program.lines["out"]),
                            f"{pattern}\n{program.describe()}")

    def test_check_names_each_failing_check(self):
        role, role_password = self.role_without_rights()
        taken = socket.socket()
        self.addCleanup(taken.close)
        taken.bind(("0.0.0.0", 0))
        taken.listen(1)
        taken_port = taken.getsockname()[1]
        cases = [
            # name, arguments, the failing line, lines not checked
            ("a world-readable secret file", self.iris_args(secret_file=self.file(self.creds.secret, 0o644)),
             r"^secret file --secret-file \S+: failed: .*accessible by group or others \(mode 0644\)",
             [r"^IRIS token: not checked \(secret file --secret-file failed\)$",
              r"^IRIS queue: not checked \(secret file --secret-file failed\)$"]),
            ("a wrong database password", self.iris_args(db_password_file=self.file("wrong-password")),
             r'^database "\S+" at \S+ as \S+: failed: .*\(SQLSTATE 28P01\)$',
             [r"^database rights: not checked \(database failed\)$"]),
            ("a role that may not create the schema",
             self.iris_args(db_user=role, db_password_file=self.file(role_password)),
             rf'^database rights: failed: user "{role}" may not create schema "iris" in database "{self.db}"', []),
            ("a database not reachable", self.iris_args(db_port=free_port()),
             r'^database "\S+" at \S+ as \S+: failed: ', [r"^database rights: not checked"]),
            ("a wrong secret", self.iris_args(secret_file=self.file("wrong-secret")),
             r"^IRIS token from \S+: failed: IRIS refused the client credentials: invalid_client",
             [r'^IRIS queue "\S+": not checked \(IRIS token failed\)$']),
            ("an unknown queue", self.iris_args(creds=Credentials("no-such-queue", self.creds.client_id,
                                                                  self.creds.secret)),
             r'^IRIS queue "no-such-queue": failed: IRIS queue "no-such-queue" not found', []),
            ("the subscriber port taken", self.iris_args(port=taken_port),
             rf"^subscriber port 0\.0\.0\.0:{taken_port}: failed: cannot listen on .*Address already in use", []),
            ("a wrong scripting key at the broker", self.run_args(key="wrong-key"),
             r"^BMRS broker \S+: failed: ", []),
        ]
        for name, args, failing, not_checked in cases:
            with self.subTest(name):
                program, status = self.check(args)
                self.assertEqual(status, CONFIGURATION, program.describe())
                lines = program.lines["out"]
                failed = [line for line in lines if ": failed: " in line]
                self.assertEqual(len(failed), 1, program.describe())
                self.assertRegex(failed[0], failing)
                for pattern in not_checked:
                    self.assertTrue(any(re.search(pattern, line) for line in lines),
                                    f"{pattern}\n{program.describe()}")
                # Every other line says ok.
                others = [line for line in lines if line not in failed and "not checked" not in line]
                self.assertTrue(others and all(line.endswith(": ok") for line in others), program.describe())
                self.assertIsNone(STAMP.search(program.text("out")), program.describe())
                self.assertNotIn(self.creds.secret, program.describe())
        self.assertEqual(self.iris.status(self.creds.queue)["deliveries"], 0)

    def test_data_dir_holds_the_subscriber_queue(self):
        data_dir = os.path.join(self.home, "state", "queue")
        port = free_port()
        program = self.program(self.iris_args(port=port) + ["--data-dir", data_dir])
        self.assertTrue(wait_for_port(port), program.describe())
        self.iris.publish(self.creds.queue, [message(load_fixture("FREQ.json"))])
        self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$"), program.describe())
        program.stop()
        self.assertEqual(program.exit_code(), 0, program.describe())
        # One store: the messages, their log and the subscribers' cursors.
        self.assertTrue(os.path.isfile(os.path.join(data_dir, "msg.db", "CURRENT")))
        self.assertFalse(os.path.exists(os.path.join(data_dir, "subs.db")))
        self.assertFalse(os.path.exists(os.path.join(self.home, "Voltarine")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
