#!/usr/bin/python3
"""A fault campaign against the whole program, bounded in count and time.

Run through bench/chaos/run.sh (which builds, starts the services, loads
their environment and sets PYTHONPATH for the tests' package
tests/support/voltarine_testing), or from ctest (a small campaign). The program runs one of
its two commands, its source (sources.py): --source bmrs (the default) runs
`run` against the local ActiveMQ broker, --source iris runs `iris` against the
local IRIS stand-in; --source iris --archive also fills gaps from the IRIS
Archive stand-in beside the queue (sources.IrisArchive): the campaign puts
files in the archive (some also sent live under the same file names, some
only there), the archive's own faults strike beside the others, the drain
ends with a final gap fill, and archive_report.py adds its checks. In order:

  set-up     its own PostgreSQL cluster (so that it can be stopped) and
             database, HOME, client id and subscriber id; what the source
             needs on its broker (the program's durable subscription; an IRIS
             queue and client); the program started by the supervisor
             (supervision.py), which restarts it whenever it is not running; a
             WebSocket subscriber that reconnects across restarts;
  active     N good messages of the source's flows, with P messages of each
             of its other kinds among them (poison, messages no table takes,
             good ones of unusual shapes: chaos_messages.py,
             iris_chaos_messages.py), published at an even pace over the
             active phase, while F faults of each of the source's kinds
             (faults.py) strike at random moments drawn from the seed (the
             sigterm-large fault publishing a large message of its own);
  drain      waits (bounded) until every message is found where it belongs:
             good ones in their flow or dataset table, poison ones in the
             quarantine table;
  quiet      waits until the program has been up a while and neither the
             subscriber nor its output moves any more, stops the program with
             SIGTERM, and lists what the broker still holds for it (BMRS:
             taking its place on the broker for a quiet period; IRIS: the
             queue's messages not completed once its locks are given up);
  checks     each good message stored exactly once (one message id, its rows
             once, in the ledger once), each poison message quarantined exactly
             once (with its kind's reason) and never stored or delivered, each
             message no table takes kept in the quarantine once and delivered,
             no good message quarantined,
             nothing left with the broker, no payload delivered twice, every
             SIGTERM answered with exit status 0 within 10 s; figures: the
             longest time a good message waited after the last fault before it
             cleared, restarts, exits by status.

Prints a summary table; exits 1 when a check fails, 2 on a set-up failure.
Everything it made (cluster, database, HOME, durable subscription) is removed
at the end unless --keep is given.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

from voltarine_testing import iris_standin
from voltarine_testing.harness import ROOT, Postgres, ensure_update_service, env, free_port, wait_for_port
from voltarine_testing.subscriber import Subscriber

import archive_report
import chaos_messages
import iris_chaos_messages
import faults
import report
from findings import Findings
from sources import SOURCES, source_key
from supervision import Supervisor

PG_PASSWORD = "voltarine-test-pw"  # scripts/services.d/postgres
CLEAN_UP_SECONDS = 60  # kept out of the time bound for stopping everything at the end
QUIET_SECONDS = 60     # kept for the quiet period and the checks after the drain


class TimeBoundReached(Exception):
    pass


class Campaign:
    def __init__(self, opts):
        self.opts = opts
        self.start = time.time()
        self.deadline = self.start + opts.time_bound - CLEAN_UP_SECONDS
        self.rng = random.Random(opts.seed)
        self.tag = "chaos" + uuid.uuid4().hex[:8]
        self.client_id = f"chaos-{self.tag}"
        self.work = tempfile.mkdtemp(prefix="voltarine-chaos-")
        os.chmod(self.work, 0o755)  # the cluster below runs as the postgres user
        self.pg_dir = os.path.join(self.work, "services")
        os.makedirs(self.pg_dir)
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.source = SOURCES[source_key(opts)](self.client_id, self.work, opts)
        self.publish_lock = threading.Lock()
        self.pg = self.db = self.supervisor = self.subscriber = self.update_service = None
        self.publish_failures = []
        self.drained_at = None
        self.final_stop = None
        self.extra_stops = []  # (status, seconds) of the campaign's own SIGTERMs (the final gap fill's)
        self.held = None
        self.injector = None

    def left(self):
        return self.deadline - time.time()

    def bounded(self, seconds):
        left = self.left()
        if left <= 0:
            raise TimeBoundReached()
        return min(seconds, left)

    # -- set-up --------------------------------------------------------------------
    def set_up(self):
        self.update_service = ensure_update_service()
        script = os.path.join(ROOT, "scripts", "services.d", "postgres")
        subprocess.run([script, "start", self.pg_dir], check=True, capture_output=True, timeout=120)
        with open(os.path.join(self.pg_dir, "postgres", "port")) as f:
            self.pg = Postgres("127.0.0.1", f.read().strip(), "postgres", PG_PASSWORD)
        self.db = self.pg.create_database()
        self.source.set_up()
        large = self.opts.faults if "sigterm-large" in self.source.faults else 0
        self.messages = chaos_messages.plan(os.path.join(self.work, "messages"), self.tag,
                                            self.opts.messages, self.opts.poison, self.rng.random(),
                                            kinds=self.source.kinds, large_count=large)
        if self.opts.archive:
            self.messages = iris_chaos_messages.add_archive_files(
                self.messages, self.tag, self.opts.archive_files, self.opts.archive_overlap, self.rng)
        port = free_port()
        args = self.source.program_args() + [
            "-N", self.db, "-H", self.pg.host, "-P", self.pg.port, "-U", self.pg.user,
            "-s", str(port), "-i", "20ms"]
        self.supervisor = Supervisor(args, self.home, self.pg.password)
        self.supervisor.start()
        if not wait_for_port(port, timeout=self.bounded(90)):
            raise RuntimeError("the program's server never listened:\n"
                               + self.supervisor.runs[-1].program.describe()[-3000:])
        self.subscriber = Subscriber(port, f"{self.client_id}-subscriber", reconnect=True)
        if not self.subscriber.connected.wait(self.bounded(30)):
            raise RuntimeError("the subscriber never connected")

    # -- the active phase --------------------------------------------------------------
    def wait_stored(self, owner):
        """Until the owner of a reused id is stored (bounded): the message
        reusing it must come after it. Its rows are looked for, not its
        ledger entry, which a table-lock fault may keep out of reach."""
        deadline = time.time() + self.bounded(120)
        found = Findings(self.pg, self.db, self.tag)
        while time.time() < deadline:
            try:
                if owner.token in self.source.stored(found):
                    return
            except (AssertionError, subprocess.TimeoutExpired):
                pass  # the database is briefly unavailable
            time.sleep(0.2)

    def publish(self, batch):
        first = batch[0]
        if first.requires is not None:
            self.wait_stored(first.requires)
        with self.publish_lock:
            began = time.time()  # the broker cannot have the messages earlier
            problem = self.source.publish(batch)
            if problem is None:
                for m in batch:
                    m.published_at = began
            else:
                self.publish_failures.append((first.token, problem))
                if len(self.publish_failures) == 1:
                    print(f"  publishing {first.token} failed: {self.publish_failures[0][1]}", flush=True)

    def active_phase(self):
        plan = faults.schedule(self.rng, self.opts.faults, self.opts.active, self.source.faults)
        ctx = faults.Context(self.supervisor, ROOT, self.pg_dir, self.publish_lock, self.rng,
                             self.source, pg=self.pg, db=self.db, publish=self.publish,
                             large=[m for m in self.messages if m.kind == chaos_messages.LARGE],
                             lock_seconds=self.opts.lock_seconds)
        begin = time.time()
        self.injector = faults.Injector(ctx, plan, begin, self.deadline)
        batches = chaos_messages.batches(self.messages)
        pace = self.opts.active * 0.95 / max(1, len(batches))
        for i, batch in enumerate(batches):
            wait = begin + i * pace - time.time()
            if wait > 0:
                time.sleep(self.bounded(wait))
            self.bounded(0)
            self.publish(batch)
        while not self.injector.join(1):
            self.bounded(0)
        for m in ctx.large:  # those of sigterm-large faults that were skipped
            self.publish([m])
        print(f"  published {sum(m.published_at is not None for m in self.messages)} of "
              f"{len(self.messages)} messages in {time.time() - begin:.0f} s", flush=True)

    # -- drain and quiet ---------------------------------------------------------------
    def accounted(self, found, messages):
        rows = self.source.stored(found)
        quarantined = {q[0] for q in (found.quarantine() or [])}
        if self.opts.archive:
            self.settle_lost_files()
        return sum(1 for m in messages if (m.token in rows if m.good else
                                           m.token not in rows if m.fate == iris_chaos_messages.GONE else
                                           m.token in quarantined))

    def settle_lost_files(self):
        """Files only the archive had that it has lost since: gone, not stored."""
        lost = self.source.vanished()
        for m in self.messages:
            if m.kind == iris_chaos_messages.ARCHIVE_ONLY and m.message_id in lost:
                m.fate = iris_chaos_messages.GONE

    def drain(self):
        # Whatever is left after the drain goes to the quiet period and the checks.
        deadline = time.time() + min(self.opts.drain_timeout, self.left() - QUIET_SECONDS)
        if self.opts.archive:
            self.wait_accounted([m for m in self.messages if m.live], deadline, "sent live")
            self.final_gap_fill()
        if self.wait_accounted(self.messages, deadline):
            self.drained_at = time.time()

    def wait_accounted(self, messages, deadline, what=""):
        found = Findings(self.pg, self.db, self.tag)
        last = -1
        while time.time() < deadline:
            try:
                done = self.accounted(found, messages)
            except (AssertionError, subprocess.TimeoutExpired):
                done = -1  # the database is briefly unavailable
            if done != last:
                print(f"  accounted for: {done} of {len(messages)}{' ' + what if what else ''}", flush=True)
                last = done
            if done == len(messages):
                return True
            time.sleep(1)
        return False

    def final_gap_fill(self):
        """The files put in the archive since the last gap fill: the archive
        calmed (no fault armed), the program stopped with SIGTERM once the
        queue is drained, and its next run fills the gap. Until that run's
        gap fill has ended (its summary), bounded."""
        self.source.calm()
        run = self.supervisor.wait_running(self.bounded(60))
        if run is None:
            return
        self.extra_stops.append(self.supervisor.terminate(run, cause="final gap fill"))
        after = time.time()
        deadline = time.time() + self.bounded(120)
        while time.time() < deadline:
            current = self.supervisor.runs[-1]
            if current.started > after and any(archive_report.SUMMARY.search(line) or "no gap to fill" in line
                                               for line in current.program.lines["err"]):
                print("  final gap fill: " + next(line for line in current.program.lines["err"]
                                                  if "IRIS Archive" in line or "no gap" in line)[-160:], flush=True)
                return
            time.sleep(0.2)

    def quiet(self):
        # Settled: the program has been up for a while (a redelivery after the
        # last fault comes right after it subscribes) and neither the subscriber
        # nor the program's output has moved for a few seconds.
        seen = (self.subscriber.count(), self.supervisor.lines_printed())
        since = time.time()
        deadline = time.time() + self.bounded(30)
        while time.time() < deadline:
            time.sleep(0.2)
            now = (self.subscriber.count(), self.supervisor.lines_printed())
            if now != seen:
                seen, since = now, time.time()
            if self.supervisor.settled_for() >= 10 and time.time() - since >= 5:
                break
        self.final_stop = self.supervisor.stop()
        self.subscriber.close()
        self.held = self.source.held(Findings(self.pg, self.db, self.tag), self.messages,
                                     self.bounded(30))

    # -- clean-up ------------------------------------------------------------------
    def restore_services(self):
        """Whatever a fault cut short: the broker and the cluster up again."""
        self.source.restore()
        subprocess.run([os.path.join(ROOT, "scripts", "services.d", "postgres"), "start",
                        self.pg_dir], capture_output=True, timeout=120)

    def clean_up(self):
        if self.injector is not None:
            self.injector.stop()
        if self.supervisor is not None:
            self.supervisor.stop()
        if self.subscriber is not None:
            self.subscriber.close()
        if self.update_service is not None:
            self.update_service.terminate()
            self.update_service.wait()
        if self.opts.keep:
            self.keep_program_output()
            print(f"kept: {self.work} (database {self.db}, client id {self.client_id})")
            return
        self.source.clean_up()
        subprocess.run([os.path.join(ROOT, "scripts", "services.d", "postgres"), "stop",
                        self.pg_dir], capture_output=True, timeout=120)
        shutil.rmtree(self.work, ignore_errors=True)

    def keep_program_output(self):
        """Each run's output in runs/<n>.log, for reading after a failed check."""
        if self.supervisor is None:
            return
        folder = os.path.join(self.work, "runs")
        os.makedirs(folder, exist_ok=True)
        for n, run in enumerate(self.supervisor.runs, 1):
            with open(os.path.join(folder, f"{n:03}.log"), "w") as f:
                f.write(f"started {run.started:.3f} ended {run.ended} status {run.status} "
                        f"cause {run.cause}\n")
                f.write(run.program.describe())


def default_active(messages, faults_each, kinds):
    """Seconds of the active phase: room for every fault (a broker restart
    takes several seconds; a table lock goes on beside the others) and for
    publishing."""
    return max(30, 6 * kinds * faults_each + messages / 40)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--messages", type=int, default=2000, help="good messages (default %(default)s)")
    ap.add_argument("--faults", type=int, default=20, help="faults of each kind (default %(default)s)")
    ap.add_argument("--poison", type=int,
                    help="messages of each kind but good: poison, kept, unusual shapes (default: as --faults)")
    ap.add_argument("--seed", type=int, help="random seed (default: drawn, and printed)")
    ap.add_argument("--active", type=float, help="seconds of the active phase (default: from the counts)")
    ap.add_argument("--drain-timeout", type=float, default=300,
                    help="seconds to wait for the backlog after the active phase")
    ap.add_argument("--time-bound", type=float,
                    help="seconds the whole run may take (default: 2 x active + 420)")
    ap.add_argument("--keep", action="store_true", help="keep the cluster, HOME and subscription")
    ap.add_argument("--source", choices=["bmrs", "iris"], default="bmrs",
                    help="the program's command: run (bmrs, the default) or iris")
    ap.add_argument("--lock-seconds", type=float, default=40,
                    help="seconds each table-lock fault holds the ledger (default %(default)s)")
    ap.add_argument("--token-lifetime", type=int, default=60,
                    help="seconds an IRIS token lasts (the program renews it at four fifths)")
    ap.add_argument("--archive", action="store_true",
                    help="(--source iris) the program fills gaps from the IRIS Archive stand-in beside the queue, "
                         "the campaign puts files there and makes it fail too (docs/reliability.md)")
    ap.add_argument("--archive-files", type=int,
                    help="files only the archive has (default: a tenth of --messages)")
    ap.add_argument("--archive-overlap", type=float, default=0.25,
                    help="share of the good messages also put in the archive (default %(default)s)")
    opts = ap.parse_args()
    if opts.archive and opts.source != "iris":
        ap.error("--archive goes with --source iris")
    if opts.archive_files is None:
        opts.archive_files = opts.messages // 10
    source = SOURCES[source_key(opts)]
    if opts.source == "iris" and not env("VOLTARINE_TEST_CA"):
        os.environ["VOLTARINE_TEST_CA"] = iris_standin.test_ca()  # only the stand-in was started
    for name in ("VOLTARINE_PROGRAM",) + source.required_env:
        if not env(name):
            sys.exit(f"{name} is not set: run through bench/chaos/run.sh")
    if opts.poison is None:
        opts.poison = opts.faults
    if opts.seed is None:
        opts.seed = random.SystemRandom().randrange(1 << 31)
    if opts.active is None:
        opts.active = default_active(opts.messages, opts.faults, len(source.faults))
    if opts.time_bound is None:
        opts.time_bound = 2 * opts.active + 420

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)

    print(f"chaos campaign ({source.name}): seed {opts.seed}; {opts.messages} good messages, "
          f"{opts.poison} of each of {len(source.kinds.other_kinds)} other kinds; {opts.faults} "
          f"faults of each of {len(source.faults)} kinds over {opts.active:.0f} s; time bound "
          f"{opts.time_bound:.0f} s", flush=True)
    campaign = Campaign(opts)
    stage, problem = "set-up", None
    try:
        campaign.set_up()
        stage = "active phase"
        campaign.active_phase()
        stage = "drain"
        campaign.drain()
        stage = "quiet period"
        campaign.quiet()
        stage = "checks"
        found = Findings(campaign.pg, campaign.db, campaign.tag)
        checks, figures = report.evaluate(campaign, found)
    except TimeBoundReached:
        problem = f"the time bound of {opts.time_bound:.0f} s was reached during the {stage}"
    except (Exception, KeyboardInterrupt) as e:  # noqa: BLE001 -- reported, then cleaned up
        problem = f"{stage} failed: {type(e).__name__}: {e}"
    finally:
        if problem:
            if campaign.injector is not None:
                campaign.injector.stop()  # so that no fault is under way while services are restored
            campaign.restore_services()
    try:
        if problem:
            print(f"\n!! {problem}")
            if campaign.supervisor and campaign.supervisor.runs:
                print(campaign.supervisor.runs[-1].program.describe()[-2000:])
            return 2
        report.show(checks, figures, opts, time.time() - campaign.start)
        return 0 if all(ok for _, ok, _ in checks) else 1
    finally:
        campaign.clean_up()


if __name__ == "__main__":
    sys.exit(main())
