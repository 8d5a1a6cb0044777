"""The faults the campaign injects, one table of kinds, and their schedule.

  kill-9           SIGKILL to the running program; the supervisor restarts it
  sigterm          SIGTERM to the running program: it should finish the message
                   in hand, DISCONNECT and exit 0 within 10 s; then restarted
  broker-restart   the broker stopped and started (its source's way, sources.py);
                   nothing is published meanwhile, so no publication is cut in half
  postgres-outage  the program's own PostgreSQL cluster stopped for 2-5 s; the
                   program exits 1 on losing it and is restarted until it is back
  connection-drop  (IRIS) every AMQP connection cut at once, as a network fault
                   would; it clears when the program holds its queue again
  table-lock       an operator's session takes the ledger (voltarine_ingested,
                   which every message's transaction writes) with LOCK TABLE
                   ... IN ACCESS EXCLUSIVE MODE and holds it for --lock-seconds
                   (40); the program's transactions wait (its lock_timeout
                   is 60 s), and it must lose nothing. The lock is held on a
                   thread of its own: the next faults strike while it lasts
                   (a SIGTERM then must not wait for the database); it clears
                   when the session ends (a PostgreSQL outage ends it early).
                   One lock at a time: a table-lock fault waits for the
                   previous lock to end
  archive-busy, archive-slow, archive-cut, archive-vanish
                   (IRIS with the archive) armed on the archive stand-in
                   for the requests to come: 1-3 busy answers (503 with
                   Retry-After 1-2 s), 1-4 answers 0.5-3 s late (headers or
                   body), 1-3 downloads cut halfway, the next 1-2 files
                   listed deleted (their download 404); the next gap fill
                   meets them
  archive-down     (IRIS with the archive) the archive stand-in down for
                   3-8 s (connections refused, blobs kept) and the program
                   stopped with SIGTERM just after: the next run fills its
                   gap while the archive is away and the queue goes on
  sigterm-large    the next large message (chaos_messages.LARGE) published,
                   then, once the program has it (IRIS: none of the queue's
                   messages available; BMRS: 0-0.5 s later), SIGTERM: the stop
                   is bounded at 10 s whatever the message in hand, which is
                   stored once, now or after the restart

Each fault returns a record: its kind, when it began, when it cleared (the
program started again, the broker or the database back), and a note. The
schedule is drawn from the campaign's seeded random generator: every fault at
a uniformly drawn moment of the active phase, one fault at a time (a fault
whose moment has passed while another ran follows at once). Which kinds a
campaign injects is its source's list.
"""
import os
import signal
import subprocess
import threading
import time

PROGRAM_WAIT_SECONDS = 60


class Context:
    """What the faults act on: the supervisor, the source, the campaign's
    cluster (pg, db), its publication (publish(batch)) and the large messages
    left to publish."""

    def __init__(self, supervisor, root, pg_services_dir, publish_lock, rng, source, pg=None, db=None,
                 publish=None, large=(), lock_seconds=40):
        self.supervisor = supervisor
        self.source = source
        self.postgres = os.path.join(root, "scripts", "services.d", "postgres")
        self.pg_services_dir = pg_services_dir
        self.publish_lock = publish_lock
        self.rng = rng
        self.pg, self.db, self.publish = pg, db, publish
        self.large = list(large)
        self.start = time.time()  # set again by the Injector: the active phase's start
        self.lock_seconds = lock_seconds
        self.background = []  # threads of faults that go on beside the others


def run_command(command):
    out = subprocess.run(command, capture_output=True, text=True, timeout=180)
    if out.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed: {out.stdout}{out.stderr}")


def _signal_program(ctx, record, act):
    run = ctx.supervisor.wait_running(PROGRAM_WAIT_SECONDS)
    record["began"] = time.time()
    if run is None:
        record["note"] = "skipped: the program was not running"
        record["cleared"] = record["began"]
        return
    act(run)
    record["cleared"] = ctx.supervisor.wait_next_start(record["began"], PROGRAM_WAIT_SECONDS)


def kill9(ctx, record):
    _signal_program(ctx, record, lambda run: ctx.supervisor.signal_run(run, signal.SIGKILL, "kill-9"))


def sigterm(ctx, record):
    def act(run):
        status, seconds = ctx.supervisor.terminate(run)
        record.update(status=status, seconds=seconds,
                      note=f"exit status {status} after {seconds:.1f} s")
    _signal_program(ctx, record, act)


def broker_restart(ctx, record):
    with ctx.publish_lock:
        record["began"] = time.time()
        record["note"] = ctx.source.restart_broker()
        record["cleared"] = time.time()


def connection_drop(ctx, record):
    record["began"] = time.time()
    record["cleared"] = ctx.source.drop_connections(PROGRAM_WAIT_SECONDS)
    if record["cleared"] is None:
        record["note"] = f"not cleared: no connection within {PROGRAM_WAIT_SECONDS} s"
    else:
        record["note"] = f"connected again after {record['cleared'] - record['began']:.1f} s"


def postgres_outage(ctx, record):
    down = ctx.rng.uniform(2, 5)
    record["began"] = time.time()
    run_command([ctx.postgres, "stop", ctx.pg_services_dir])
    time.sleep(down)  # the outage itself: its length is the fault
    run_command([ctx.postgres, "start", ctx.pg_services_dir])
    record["cleared"] = time.time()
    record["note"] = f"down {record['cleared'] - record['began']:.1f} s"


LOCK_SESSION = "chaos-table-lock"  # the locking session's application_name


def _lock_held(ctx):
    out = ctx.pg.query("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation"
                       " JOIN pg_stat_activity a ON a.pid = l.pid"
                       " WHERE c.relname = 'voltarine_ingested' AND l.mode = 'AccessExclusiveLock'"
                       f" AND l.granted AND a.application_name = '{LOCK_SESSION}'", ctx.db)
    return out.strip() != "0"


def table_lock(ctx, record):
    """The lock taken (retried while the cluster is down), once the previous
    lock has ended (one at a time: locks queued one behind another would
    hold the program past its lock timeout); the session held on a thread
    of its own, which sets the record's end."""
    for thread, _ in ctx.background:
        thread.join()
    deadline = time.time() + PROGRAM_WAIT_SECONDS
    while True:
        record["began"] = time.time()
        session = subprocess.Popen(
            ["psql", "-X", "-At", "-v", "ON_ERROR_STOP=1", "-h", ctx.pg.host, "-p", ctx.pg.port, "-U",
             ctx.pg.user, "-d", ctx.db, "-c",
             f"BEGIN; LOCK TABLE voltarine_ingested IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({ctx.lock_seconds});"
             " COMMIT;"],
            env=dict(os.environ, PGPASSWORD=ctx.pg.password, PGAPPNAME=LOCK_SESSION), stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE, text=True)
        while session.poll() is None:
            try:
                if _lock_held(ctx):
                    break
            except (AssertionError, subprocess.TimeoutExpired):
                pass  # the cluster is briefly away
            time.sleep(0.1)
        if session.poll() is None:
            break
        if time.time() > deadline:
            record["cleared"] = time.time()
            record["note"] = f"skipped: no lock within {PROGRAM_WAIT_SECONDS} s: {session.stderr.read()[-200:]}"
            return
        time.sleep(0.5)
    record["cleared"] = None

    def hold():
        session.wait()
        record["cleared"] = time.time()
        held = record["cleared"] - record["began"]
        record["note"] = (f"held {held:.1f} s" if session.returncode == 0 else
                          f"held {held:.1f} s, ended early: " + " ".join(session.stderr.read().split())[-80:])
        print(f"  fault  table-lock (taken at {record['began'] - ctx.start:6.1f} s) {record['note']}", flush=True)
    thread = threading.Thread(target=hold, daemon=True)
    thread.start()
    ctx.background.append((thread, session))
    record["note"] = "taken"


def sigterm_large(ctx, record):
    run = ctx.supervisor.wait_running(PROGRAM_WAIT_SECONDS)
    if run is None or not ctx.large:
        record["began"] = record["cleared"] = time.time()
        record["note"] = "skipped: " + ("the program was not running" if run is None else "no large message left")
        return
    message = ctx.large.pop(0)
    ctx.publish([message])
    ctx.source.wait_taken(message, ctx.rng)

    def act(run):
        status, seconds = ctx.supervisor.terminate(run)
        record.update(status=status, seconds=seconds,
                      note=f"{message.token}: exit status {status} after {seconds:.1f} s")
    _signal_program(ctx, record, act)


def archive_armed(ctx, record):
    """archive-busy, -slow, -cut, -vanish: armed on the archive stand-in for
    the requests to come; the next gap fill meets it (the program lists and
    downloads only while it fills a gap, at a start)."""
    record["began"] = record["cleared"] = time.time()
    record["note"] = ctx.source.strike(record["kind"].removeprefix("archive-"), ctx.rng)


ARCHIVE_UP_WAIT_SECONDS = 30


def archive_down(ctx, record):
    """The archive stand-in down for 3-8 s (connections refused, its blobs
    kept), and the program stopped with SIGTERM just after, so that the
    run that follows fills its gap from an archive that is away while the
    queue goes on; clears when the archive is back."""
    seconds = ctx.rng.uniform(3, 8)
    ctx.source.go_down(seconds)

    def act(run):
        status, taken = ctx.supervisor.terminate(run)
        record.update(status=status, seconds=taken)
    _signal_program(ctx, record, act)
    record["restarted"] = record["cleared"]
    skipped = record["note"]  # "skipped: ..." when the program was not running
    deadline = time.time() + ARCHIVE_UP_WAIT_SECONDS + seconds
    while not ctx.source.archive_up() and time.time() < deadline:
        time.sleep(0.05)
    record["up"] = time.time() if ctx.source.archive_up() else None
    record["cleared"] = max(record["cleared"] or 0, record["up"] or time.time())
    stop = skipped or f"SIGTERM: exit status {record.get('status')} after {record.get('seconds', 0):.1f} s"
    record["note"] = (f"{stop}; archive down {seconds:.1f} s" if skipped else
                      f"archive down {seconds:.1f} s; {stop}") + ("" if record["up"] else "; not back")


KINDS = {"kill-9": kill9, "sigterm": sigterm, "broker-restart": broker_restart,
         "postgres-outage": postgres_outage, "connection-drop": connection_drop,
         "table-lock": table_lock, "sigterm-large": sigterm_large,
         "archive-busy": archive_armed, "archive-slow": archive_armed, "archive-cut": archive_armed,
         "archive-vanish": archive_armed, "archive-down": archive_down}


def schedule(rng, each, active_seconds, kinds):
    """(offset in seconds from the start of the active phase, kind), sorted."""
    moments = [(rng.uniform(0.02, 0.95) * active_seconds, kind) for kind in kinds for _ in range(each)]
    return sorted(moments)


class Injector:
    """Runs a schedule on a thread of its own; `records` holds what happened."""

    def __init__(self, ctx, plan, start, deadline):
        self.ctx, self.plan, self.start, self.deadline = ctx, plan, start, deadline
        ctx.start = start
        self.records = []
        self.error = None
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for offset, kind in self.plan:
                if self.stopping.wait(max(0, self.start + offset - time.time())):
                    return
                if time.time() > self.deadline:
                    self.error = "time bound reached before every fault was injected"
                    return
                record = {"kind": kind, "planned": offset, "note": ""}
                self.records.append(record)
                KINDS[kind](self.ctx, record)
                print(f"  fault {len(self.records):3d}/{len(self.plan)} {kind:<16} at "
                      f"{record['began'] - self.start:6.1f} s {record['note']}", flush=True)
        except Exception as e:  # reported by the campaign as a failed check
            self.error = f"{type(e).__name__}: {e}"

    def join(self, timeout):
        """Whether every fault has ended, the table locks included."""
        self.thread.join(timeout)
        if self.thread.is_alive():
            return False
        for thread, _ in self.ctx.background:
            thread.join(timeout)
        return not any(thread.is_alive() for thread, _ in self.ctx.background)

    def stop(self, timeout=60):
        """Injects no further fault, ends the table locks and waits for the
        fault under way."""
        self.stopping.set()
        for _, session in self.ctx.background:
            if session.poll() is None:
                session.terminate()
        return self.join(timeout)
