#!/usr/bin/python3
"""End-to-end tests of the program run as a service runs it.

Standard input is /dev/null (no terminal), the options say --non-interactive,
the secrets come from files or from libpq's own sources, and the connection
to PostgreSQL may use TLS. Against the real services on loopback, as in
e2e_test.py; run through ctest (tests/e2e/CMakeLists.txt).
"""
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid

from voltarine_testing.harness import (PASSWORD_PROMPT, ROOT, Postgres, Program, ProgramTestCase, env,
                                       free_port, publish, require_services, wait_until_subscribed)
from voltarine_testing.subscriber import Subscriber


def write_secret(folder, name, content, mode=0o600):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(content)
    os.chmod(path, mode)
    return path


class Unattended(ProgramTestCase):
    def setUp(self):
        super().setUp()
        self.secrets = tempfile.mkdtemp(prefix="voltarine-e2e-secrets-")
        self.addCleanup(shutil.rmtree, self.secrets, True)
        self.key_file = write_secret(self.secrets, "key", env("VOLTARINE_BROKER_KEY") + "\n")

    def start(self, db, extra, pg=None, extra_env=None, server_port=None, home=None):
        """The program with no terminal; libpq's password sources are cleared
        unless extra_env sets them."""
        pg = pg or self.pg
        args = ["run", "--non-interactive", "--key-file", self.key_file,
                "-c", "e2e-" + uuid.uuid4().hex[:12], "-N", db, "-H", pg.host, "-P", pg.port,
                "-U", pg.user, "-s", str(server_port or free_port()), "-i", "20ms"] + extra
        run_env = {"PGPASSWORD": None, "PGPASSFILE": None, "PGSSLROOTCERT": None}
        run_env.update(extra_env or {})
        program = Program(args, home or self.home, stdin_terminal=False, extra_env=run_env)
        self.programs.append(program)
        return program

    def stores_and_serves(self, program, db, port, pg=None):
        """Publishes FREQ messages once the program is subscribed, until a
        WebSocket subscriber gets one (its subscription is written just after
        it connects); every one must be stored."""
        pg = pg or self.pg
        self.assertTrue(wait_until_subscribed(program), program.describe())
        subscriber = Subscriber(port, "sub-" + uuid.uuid4().hex[:8], "FREQ")
        self.addCleanup(subscriber.close)
        self.assertTrue(subscriber.connected.wait(30))
        published = 0
        while published < 10 and not subscriber.messages:
            publish(["freq.xml"], "FREQ")
            published += 1
            self.assertTrue(program.wait_for("out", r"^Message FREQ .* Saved$", count=published, timeout=60),
                            program.describe())
            subscriber.wait_for(1, timeout=2)
        self.assertTrue(subscriber.messages, program.describe())
        self.assertEqual(json.loads(subscriber.messages[0])[0]["flow"], "FREQ")
        self.assertEqual(pg.query('SELECT count(*) FROM "FREQ"', db), str(2 * published))
        self.assertNotIn(PASSWORD_PROMPT, program.text("out"))

    def test_starts_stores_and_serves_with_each_password_source(self):
        pw = self.pg.password
        sources = [
            ("password file", lambda: (["--dbpassword-file",
                                        write_secret(self.secrets, "pw", pw + "\n")], {})),
            ("PGPASSWORD", lambda: ([], {"PGPASSWORD": pw})),
            ("~/.pgpass", lambda: ([], {"PGPASSFILE": None})),
        ]
        for name, make in sources:
            with self.subTest(name):
                home = tempfile.mkdtemp(prefix="voltarine-e2e-home-")
                self.addCleanup(shutil.rmtree, home, True)
                if name == "~/.pgpass":
                    write_secret(home, ".pgpass", f"{self.pg.host}:{self.pg.port}:*:{self.pg.user}:{pw}\n")
                extra, extra_env = make()
                db = self.new_database()
                port = free_port()
                program = self.start(db, extra + ["--serveraddress", "127.0.0.1"], extra_env=extra_env,
                                     server_port=port, home=home)
                self.assertTrue(program.wait_for("err", re.escape(f"Opening MessageServer on 127.0.0.1:{port}"),
                                                 timeout=60), program.describe())
                self.stores_and_serves(program, db, port)
                # The key was given by file: it is on no command line and in no output.
                with open(f"/proc/{program.proc.pid}/cmdline", "rb") as f:
                    self.assertNotIn(env("VOLTARINE_BROKER_KEY").encode(), f.read())
                self.assertNotIn(env("VOLTARINE_BROKER_KEY"), program.text("out") + program.text("err"))
                program.stop()

    def test_refusals_name_the_way_out(self):
        readable = write_secret(self.secrets, "pw-readable", "TOPSECRET\n", 0o644)
        cases = [
            ("password file readable by others", ["--non-interactive", "--dbpassword-file", readable], 78,
             "Error running CLI App: --dbpassword-file: " + readable +
             " is accessible by group or others (mode 0644)"),
            ("no terminal without --non-interactive", [], 1,
             "Error running CLI App: error setting up terminal: "),
        ]
        for name, extra, status, expected in cases:
            with self.subTest(name):
                args = ["run", "--key-file", self.key_file, "-N", "db", "-c", "x",
                        "-s", str(free_port())] + extra
                program = Program(args, self.home, stdin_terminal=False)
                self.programs.append(program)
                self.assertEqual(program.exit_code(timeout=60), status, program.describe())
                self.assertRegex(program.text("err"),
                                 r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [+-]\d{4} ERROR " + re.escape(expected))
                self.assertNotIn("TOPSECRET", program.text("out") + program.text("err"))
                self.assertNotIn(PASSWORD_PROMPT, program.text("out"))

    def test_tls_to_postgres(self):
        # A cluster of its own, so that TLS is on whatever the shared one runs with.
        services = tempfile.mkdtemp(prefix="voltarine-e2e-pg-")
        os.chmod(services, 0o755)  # the cluster runs as the postgres user
        self.addCleanup(shutil.rmtree, services, True)
        script = os.path.join(ROOT, "scripts", "services.d", "postgres")
        subprocess.run([script, "start", services], check=True, capture_output=True)
        self.addCleanup(subprocess.run, [script, "stop", services], capture_output=True)
        with open(os.path.join(services, "postgres.env.part")) as f:
            conf = dict(line.strip().split("=", 1) for line in f if "=" in line)
        pg = Postgres("127.0.0.1", conf["VOLTARINE_PG_PORT"], "postgres", conf["VOLTARINE_PG_PASSWORD"])
        root = conf["VOLTARINE_PG_SSL_ROOT_CERT"]
        pw_file = write_secret(self.secrets, "pw", pg.password + "\n")

        with self.subTest("require: stored over TLS"):
            db = self.new_database(pg)
            port = free_port()
            program = self.start(db, ["--dbpassword-file", pw_file, "--dbsslmode", "require"], pg=pg,
                                 server_port=port)
            self.stores_and_serves(program, db, port, pg=pg)
            # Every connection the program holds to its database uses TLS.
            self.assertEqual(pg.query(
                "SELECT count(*) FILTER (WHERE s.ssl) || ' of ' || count(*) FROM pg_stat_ssl s "
                f"JOIN pg_stat_activity a USING (pid) WHERE a.datname = '{db}'"), "1 of 1")
            program.stop()

        with self.subTest("verify-full: the certificate's name is localhost, not 127.0.0.1"):
            db = self.new_database(pg)
            program = self.start(db, ["--dbpassword-file", pw_file, "--dbsslmode", "verify-full"], pg=pg,
                                 extra_env={"PGSSLROOTCERT": root})
            self.assertEqual(program.exit_code(timeout=60), 1, program.describe())
            self.assertIn("Error connecting to Database: ", program.text("err"))
            self.assertIn('does not match host name "127.0.0.1"', program.text("err"))
            self.assertNotIn(pg.password, program.text("err"))

        with self.subTest("verify-full: accepted under the certificate's name"):
            db = self.new_database(pg)
            localhost = Postgres("localhost", pg.port, pg.user, pg.password)
            program = self.start(db, ["--dbpassword-file", pw_file, "--dbsslmode", "verify-full"],
                                 pg=localhost, extra_env={"PGSSLROOTCERT": root})
            self.assertTrue(program.wait_for("err", r"Opening MessageServer on ", timeout=60),
                            program.describe())
            self.assertIsNone(program.exit_code(timeout=1), program.describe())
            self.assertNotIn("Error connecting to Database", program.text("err"))
            program.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
