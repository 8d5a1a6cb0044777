"""The sources the fault campaign can run the program against, one object each.

A source says what differs between the program's two commands; everything
else (supervision, faults on the program and the database, drain, checks) is
the campaign's own:

  kinds          its messages (chaos_messages.Kinds): good flows, poison kinds
  faults         the fault kinds it is put through (faults.KINDS)
  set_up()       what must exist before the program first runs
  program_args() the command and its source options
  publish(batch) one publication of a batch of messages; None, or the error
  restart_broker()  the broker-restart fault: the broker stopped (or killed)
                 and started again; returns a note
  wait_taken(message, rng)  returns once the program has (or may have) taken
                 a message just published: the moment of the sigterm-large fault
  drop_connections(timeout)  the connection-drop fault (IRIS only): every
                 AMQP connection cut; returns when the program was connected
                 again (None: not within timeout)
  stored(found)  where good messages are found: {token: [(message id, rows,
                 first stored at)]} (findings.py)
  held(found, messages, bound)  after the final stop: what the broker still
                 holds for the program, [(message id, token)]
  restore()      the broker up again, whatever a fault cut short
  clean_up()     what set_up made on the broker

Bmrs: the `run` command against the local ActiveMQ broker (STOMP, XML), a
durable subscription per campaign. Iris: the `iris` command against the
local IRIS stand-in (AMQP 1.0, JSON records), a queue and client per
campaign, with a short token lifetime so that the program renews its token
during a run; its broker restarts alternate between kill -9 (the stand-in
loses only what it had not yet committed to its store) and a clean stop.
"""
import os
import socket
import subprocess
import time
import urllib.parse

import archive_standin
from voltarine_testing import iris_standin
from voltarine_testing.broker import remove_durable_subscription
from voltarine_testing.harness import ROOT, env

import broker_probe
import chaos_messages
import iris_chaos_messages
from faults import run_command

BASE_FAULTS = ["kill-9", "sigterm", "broker-restart", "postgres-outage", "table-lock", "sigterm-large"]
TAKEN_WAIT_SECONDS = 10
CAMPAIGN_LOCK_SECONDS = 5


class Bmrs:
    name = "bmrs"
    kinds = chaos_messages.BMRS
    faults = BASE_FAULTS
    required_env = ("VOLTARINE_STOMP_SEND", "VOLTARINE_BROKER_KEY", "VOLTARINE_TEST_CA")
    services = os.path.join(ROOT, "scripts", "services")

    def __init__(self, client_id, work, opts):
        self.client_id = client_id

    def set_up(self):
        broker_probe.ensure_subscription(self.client_id)

    def program_args(self):
        return ["run", "-k", env("VOLTARINE_BROKER_KEY"), "-c", self.client_id]

    def publish(self, batch):
        first = batch[0]
        args = [env("VOLTARINE_STOMP_SEND"), "--host", env("VOLTARINE_BROKER_HOST") or "localhost",
                "--port", env("VOLTARINE_BROKER_PORT") or "61613", "--key",
                env("VOLTARINE_BROKER_KEY"), "--destination", broker_probe.TOPIC]
        if first.flow:  # no-type messages go without one
            args += ["--header", f"type:{first.flow}"]
        for h in first.headers:
            args += ["--header", h]
        # A flag between the headers and the files: --header would take them as values.
        args += ["--persistent"] + [m.path for m in batch]
        out = subprocess.run(args, env=dict(os.environ, SSL_CERT_FILE=env("VOLTARINE_TEST_CA")),
                             capture_output=True, text=True, timeout=120)
        return None if out.returncode == 0 else (out.stdout + out.stderr).strip()[-300:]

    def wait_taken(self, message, rng):
        """The broker's delivery cannot be seen from here: a moment of up to
        half a second, in which the program reads, parses or stores it."""
        time.sleep(rng.uniform(0, 0.5))

    def restart_broker(self):
        run_command([self.services, "stop", "activemq"])
        run_command([self.services, "start", "activemq"])
        return ""

    def stored(self, found):
        return found.flow_rows()

    def held(self, found, messages, bound):
        return found.held(broker_probe.held_messages(self.client_id, quiet=5, bound=bound))

    def restore(self):
        subprocess.run([self.services, "start", "activemq"], capture_output=True, timeout=180)

    def clean_up(self):
        try:
            remove_durable_subscription(self.client_id)
        except (OSError, RuntimeError):
            pass


class Iris:
    name = "iris"
    kinds = iris_chaos_messages.IRIS
    faults = BASE_FAULTS + ["connection-drop"]
    required_env = ("VOLTARINE_IRIS_ADMIN_URL", "VOLTARINE_IRIS_TOKEN_URL",
                    "VOLTARINE_IRIS_SECRET_FILE")

    def __init__(self, client_id, work, opts):
        self.standin = iris_standin.StandIn()
        self.token_lifetime = opts.token_lifetime
        self.secret_file = os.path.join(work, "iris.secret")
        self.credentials = None
        self.restarts = 0

    def set_up(self):
        # A lock of a few seconds: the messages of a connection the campaign
        # cuts come back once their locks expire, as on the real service.
        self.credentials = self.standin.new_queue(token_lifetime=self.token_lifetime,
                                                  lock_duration=CAMPAIGN_LOCK_SECONDS)
        fd = os.open(self.secret_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.credentials.secret + "\n")

    def program_args(self):
        c = self.credentials
        return ["iris", "--queue", c.queue, "--client-id", c.client_id, "--secret-file",
                self.secret_file, "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"), "--amqp-host",
                f"{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:{env('VOLTARINE_IRIS_AMQP_PORT') or 5671}"]

    def publish(self, batch):
        try:
            published = self.standin.publish(self.credentials.queue, [m.item for m in batch])
        except Exception as e:  # noqa: BLE001 -- the admin API's answer, reported as a failed check
            return f"{type(e).__name__}: {e}"
        return None if published == len(batch) else f"published {published} of {len(batch)}"

    def wait_taken(self, message, rng):
        """Until none of the queue's messages is available (the program has
        the large one locked, or has completed it), at most
        TAKEN_WAIT_SECONDS."""
        deadline = time.time() + TAKEN_WAIT_SECONDS
        while time.time() < deadline:
            try:
                if not self.standin.status(self.credentials.queue).get("available"):
                    return
            except Exception:  # noqa: BLE001 -- the stand-in briefly away: the fault goes on
                return
            time.sleep(0.02)

    def restart_broker(self):
        self.restarts += 1
        if self.restarts % 2:
            self.standin.kill9()
            self.standin.start()
            return "kill -9 and start"
        run_command([os.path.join(ROOT, "scripts", "services.d", "iris"), "stop", self.standin.services_dir])
        self.standin.start()
        return "stop and start"

    def drop_connections(self, timeout):
        """Cuts every AMQP connection; the time the program's queue was held by
        a connection again, or None when not within timeout seconds."""
        self.standin.drop_connections()
        time.sleep(0.2)  # the stand-in has seen its connections go
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.standin.status(self.credentials.queue).get("connections"):
                return time.time()
            time.sleep(0.1)
        return None

    def stored(self, found):
        return found.dataset_rows()

    def held(self, found, messages, bound):
        """Every message of the queue not completed once the program's
        connection has gone and its locks have expired, or `bound` seconds
        passed."""
        queue = self.credentials.queue
        deadline = time.time() + bound
        while time.time() < deadline:
            status = self.standin.status(queue)
            if not status.get("connections") and not status.get("locked"):
                break
            time.sleep(0.2)
        tokens = {m.message_id: m.token for m in messages}
        return [(m["message_id"], tokens.get(m["message_id"], "?") + f" {m['state']}")
                for m in self.standin.messages(queue) if m["state"] != "completed"]

    def restore(self):
        try:
            self.standin.start()
        except Exception:  # noqa: BLE001 -- best effort at the end of a failed run
            pass

    def clean_up(self):
        pass  # the stand-in has no way to remove a queue; each campaign has its own


class IrisArchive(Iris):
    """The `iris` command filling gaps from the IRIS Archive stand-in beside
    the queue (campaign --archive): every run starts with --fill-gaps and a
    short --fill-gaps-after, so that each start after a downtime fills the
    gap since the last message stored. Messages marked archived are put in
    the archive as files (the file name their message id, the records their
    body, uploaded now), those marked live are published to the queue; the
    archive's own faults (faults.py, archive-*) strike beside the others."""
    name = "iris-archive"
    faults = Iris.faults + ["archive-busy", "archive-slow", "archive-cut", "archive-vanish", "archive-down"]
    required_env = Iris.required_env + ("VOLTARINE_ARCHIVE_URL", "VOLTARINE_ARCHIVE_ADMIN_URL")
    FILL_GAPS_AFTER = "1s"

    def __init__(self, client_id, work, opts):
        super().__init__(client_id, work, opts)
        self.archive = archive_standin.ArchiveStandIn()
        self.put = {}  # file name -> blob name of every file put in the archive
        self.requests = None  # the archive's request log, kept before its reset

    def set_up(self):
        super().set_up()
        self.archive.reset(blobs=True)

    def program_args(self):
        return super().program_args() + ["--fill-gaps", "--fill-gaps-after", self.FILL_GAPS_AFTER,
                                         "--archive-url", env("VOLTARINE_ARCHIVE_URL")]

    def publish(self, batch):
        live = [m for m in batch if m.live]
        problem = super().publish(live) if live else None
        archived = [m for m in batch if m.archived]
        if archived and problem is None:
            problem = self.put_files(archived)
        return problem

    def put_files(self, messages):
        upload = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        blobs = [{"name": f"data/{m.flow}/{m.message_id}", "body": m.item["body"],
                  "tags": {"Dataset": m.flow, "UploadTime": upload}} for m in messages]
        try:
            self.archive.seed(blobs=blobs)
        except Exception as e:  # noqa: BLE001 -- the admin API's answer, reported as a failed check
            return f"archive: {type(e).__name__}: {e}"
        for m, b in zip(messages, blobs):
            self.put[m.message_id] = b["name"]
        return None

    def held_files(self):
        """The file names the archive still holds."""
        names, after = set(), None
        while True:
            page = self.archive.files(limit=1000, after=after)
            names.update(f["file_name"] for f in page)
            if len(page) < 1000:
                return names
            after = page[-1]["name"]

    def vanished(self):
        """The files put in the archive that it no longer holds (the vanish
        fault deletes what a listing has just returned)."""
        held = self.held_files()
        return {name for name in self.put if name not in held}

    def strike(self, kind, rng):
        """Arms one of the archive's faults for the requests to come (the
        next gap fill meets it); returns a note."""
        if kind == "busy":
            count, after = rng.randint(1, 3), rng.randint(1, 2)
            self.archive.fault("busy", count=count, retry_after=after)
            return f"{count} busy answers, Retry-After {after} s"
        if kind == "slow":
            count, seconds, stage = rng.randint(1, 4), round(rng.uniform(0.5, 3), 1), rng.choice(["headers", "body"])
            self.archive.fault("slow", count=count, seconds=seconds, stage=stage)
            return f"{count} answers {seconds} s late ({stage})"
        if kind == "cut":
            count = rng.randint(1, 3)
            self.archive.fault("cut", count=count, ops=["get"])
            return f"{count} downloads cut halfway"
        if kind == "vanish":
            count = rng.randint(1, 2)
            self.archive.fault("vanish", count=count)
            return f"the next {count} files listed deleted (404 on download)"
        raise ValueError(kind)

    def go_down(self, seconds):
        self.archive.fault("down", seconds=seconds)

    def archive_up(self):
        try:
            with socket.create_connection(("127.0.0.1", self.archive_port()), timeout=1):
                return True
        except OSError:
            return False

    def archive_port(self):
        return urllib.parse.urlsplit(env("VOLTARINE_ARCHIVE_URL")).port or 443

    def request_log(self):
        """Every request the archive answered in the campaign."""
        return (self.requests or []) + self.archive.requests()

    def calm(self):
        """The archive's request log kept, then no fault armed: what the
        final gap fill meets is a healthy archive."""
        self.requests = self.archive.requests()
        self.archive.reset(blobs=False)

    def clean_up(self):
        try:
            self.archive.reset(blobs=True)
        except Exception:  # noqa: BLE001 -- best effort
            pass


SOURCES = {"bmrs": Bmrs, "iris": Iris, "iris-archive": IrisArchive}


def source_key(opts):
    """The source the options name: --source, with --archive its archive variant."""
    return "iris-archive" if getattr(opts, "archive", False) else opts.source
