#!/usr/bin/python3
"""The iris command draining a backlog from the IRIS stand-in, beside the
loader alone on the same records.

Run through bench/iris/run.sh (which builds, starts the services and loads
their environment). The backlog: N typical IRIS messages (iris_messages.py:
the datasets of tests/e2e/iris/ in turn, 5-20 records each), the same
records in every round. Each round, in turn:

  loader     bench/loading's loading_bench save-iris-files: DatasetTables::Store,
             as the iris command's loader calls it, on the backlog's messages
             (parsed once beforehand) in turn for a few seconds, its own
             database; rows/s;
  drain      a queue and client of the round's own on the stand-in; the
             backlog published to it (admin API) while the program is not
             running; then the program (voltarine_loopback iris) starts and
             drains it: "Message ... Saved" lines against time, the rows
             counted in PostgreSQL afterwards, the queue's messages all
             completed;
  loader     the loader alone again, right after the program has stopped.

The drain's ratio is its rows/s (from its first Saved line to its last)
against the mean of the two loader runs beside it, so that the load of the
shared machine, which drifts over tens of seconds, weighs on both sides
alike. Beside each drain: the CPU of the program (and its busiest threads),
of its PostgreSQL backend and of the stand-in, in cores.

Prints one line per run, then medians. Uses its own databases and HOME;
removes them at the end (the stand-in's queues stay: it cannot remove one).
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from voltarine_testing.harness import Postgres, ensure_update_service, env, free_port

from voltarine_testing import iris_messages
from voltarine_testing import iris_standin
from voltarine_testing import proc_stats
from voltarine_testing.timed_program import TimedProgram

PUBLISH_CHUNK = 500


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.pg = Postgres.shared()
        self.tag = uuid.uuid4().hex[:10]
        self.db, self.load_db = f"irisbench_{self.tag}", f"irisbench_load_{self.tag}"
        self.work = tempfile.mkdtemp(prefix="voltarine-irisbench-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.standin = iris_standin.StandIn()
        self.backlog = iris_messages.backlog(opts.messages, "x", seed=opts.seed)
        self.rows = sum(record_count(m) for m in self.backlog)
        self.loader_file = os.path.join(self.work, "backlog.tsv")
        with open(self.loader_file, "w", encoding="utf-8") as f:
            for m in self.backlog:
                f.write(f"{m['subject']}\t{m['source_file_name']}\t{m['message_id']}\t{m['body']}\n")
        self.program = None

    def setup(self):
        self.pg.query(f'CREATE DATABASE "{self.db}"')
        self.pg.query(f'CREATE DATABASE "{self.load_db}"')

    def cleanup(self):
        if self.program is not None:
            self.program.stop()
        for db in (self.db, self.load_db):
            self.pg.drop_database(db)
        shutil.rmtree(self.work, ignore_errors=True)

    def loader(self):
        out = subprocess.run([self.opts.loading_bench, "save-iris-files", str(self.opts.loading_seconds),
                              self.loader_file], env=dict(os.environ, VOLTARINE_BENCH_DB=self.load_db),
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"loading_bench save-iris-files failed: {out.stdout}{out.stderr}")
        return next(float(line.split()[1]) for line in out.stdout.splitlines() if line.startswith("result "))

    def publish(self, queue, round_tag):
        """The backlog, with the round's message ids and source file names."""
        began = time.monotonic()
        items = [dict(m, message_id=str(uuid.uuid4()),
                      source_file_name=m["source_file_name"].replace("_x-", f"_{round_tag}-"))
                 for m in self.backlog]
        for i in range(0, len(items), PUBLISH_CHUNK):
            self.standin.publish(queue, items[i:i + PUBLISH_CHUNK])
        return time.monotonic() - began

    def program_args(self, credentials, secret_file):
        return ["iris", "--queue", credentials.queue, "--client-id", credentials.client_id,
                "--secret-file", secret_file, "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"),
                "--amqp-host",
                f"{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:{env('VOLTARINE_IRIS_AMQP_PORT') or 5671}",
                "-N", self.db, "-H", self.pg.host, "-P", self.pg.port, "-U", self.pg.user,
                "-s", str(free_port()), "-i", "100ms"]

    def stored_rows(self, round_tag):
        tables = self.pg.query("SELECT table_name FROM information_schema.tables"
                               " WHERE table_schema = 'iris'", self.db).split()
        return sum(int(self.pg.query(f'SELECT count(*) FROM iris."{t}"'
                                     f" WHERE source_file LIKE '%\\_{round_tag}-%'", self.db))
                   for t in tables)

    def drain(self, round_no):
        round_tag = f"{self.tag}r{round_no}"
        credentials = self.standin.new_queue()
        secret_file = os.path.join(self.work, f"secret{round_no}")
        fd = os.open(secret_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(credentials.secret + "\n")
        publish_s = self.publish(credentials.queue, round_tag)
        sent = len(self.backlog)
        standin_pid = self.standin.pid()

        self.program = program = TimedProgram(self.program_args(credentials, secret_file), self.home)
        program.type_password(self.pg.password)
        pid = program.proc.pid
        deadline = time.monotonic() + self.opts.drain_timeout
        cpu0 = None
        while True:
            saved, over = program.wait_saved(sent, deadline)
            if over:
                break
            if cpu0 is None and saved > 0:
                backends = [int(p) for p in self.pg.query(
                    f"SELECT pid FROM pg_stat_activity WHERE datname = '{self.db}'").split()]
                names = proc_stats.thread_names(pid)
                t0 = time.monotonic()
                cpu0 = (proc_stats.cpu_seconds(pid), proc_stats.thread_cpu(pid),
                        {b: proc_stats.cpu_seconds(b) for b in backends},
                        proc_stats.cpu_seconds(standin_pid))
        if saved < sent:
            raise RuntimeError(f"round {round_no}: {saved} of {sent} messages saved\n"
                               + program.describe()[-3000:])
        if cpu0 is None:
            raise RuntimeError(f"round {round_no}: the backlog was gone before the first reading")
        span = time.monotonic() - t0
        cpu1 = (proc_stats.cpu_seconds(pid), proc_stats.thread_cpu(pid),
                {b: proc_stats.cpu_seconds(b) for b in cpu0[2]}, proc_stats.cpu_seconds(standin_pid))
        t_first, t_last = program.saved_times[0], program.saved_times[sent - 1]
        t_connect = program.first_time("err", "Opening MessageServer")
        ended = program.proc.poll()
        status = self.standin.wait_status(credentials.queue, timeout=30, completed=sent)
        program.stop()
        self.program = None

        rows = self.stored_rows(round_tag)
        problems = []
        if rows != self.rows:
            problems.append(f"{rows} rows stored, {self.rows} sent")
        if ended is not None:
            problems.append(f"the program ended by itself with status {ended}")
        if status.get("deliveries") != sent:
            problems.append(f"{status.get('deliveries')} deliveries for {sent} messages")
        threads = sorted((((cpu1[1].get(t, 0) - c) / span, names.get(t, "?")) for t, c in cpu0[1].items()),
                         reverse=True)
        return {
            "round": round_no, "messages": sent, "rows": rows, "publish_rate": sent / publish_s,
            "rate": (sent - 1) / (t_last - t_first),
            "row_rate": self.rows * (sent - 1) / sent / (t_last - t_first),
            "with_start": sent / (t_last - t_connect) if t_connect else None,
            "cpu_program": (cpu1[0] - cpu0[0]) / span,
            "cpu_backends": sum((cpu1[2][b] or 0) - (c or 0) for b, c in cpu0[2].items()) / span,
            "cpu_standin": (cpu1[3] - cpu0[3]) / span if cpu0[3] is not None and cpu1[3] is not None else None,
            "threads": threads[:4], "problems": problems,
        }


def record_count(item):
    return len(json.loads(item["body"]))


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def show(r):
    threads = " ".join(f"{name} {t:.2f}" for t, name in r["threads"])
    print(f"round {r['round']}: {r['rate']:6.0f} msg/s {r['row_rate']:7.0f} rows/s | loader alone"
          f" {r['loader'][0]:.0f} before, {r['loader'][1]:.0f} after: ratio {r['ratio']:.2f}"
          f" (from the start {r['with_start'] or 0:5.0f} msg/s; published at {r['publish_rate']:.0f} msg/s)"
          f" | cores: program {r['cpu_program']:.2f} [{threads}] pg {r['cpu_backends']:.2f}"
          f" stand-in {r['cpu_standin'] or 0:.2f}"
          + (f" | !! {'; '.join(r['problems'])}" if r["problems"] else ""), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--messages", type=int, default=10000, help="backlog size")
    ap.add_argument("--seed", type=int, default=1, help="seed of the backlog's records")
    ap.add_argument("--loading-seconds", type=int, default=5)
    ap.add_argument("--drain-timeout", type=float, default=900)
    ap.add_argument("--loading-bench", required=True)
    opts = ap.parse_args()
    for name in ("VOLTARINE_PROGRAM", "VOLTARINE_PG_PORT", "VOLTARINE_IRIS_ADMIN_URL",
                 "VOLTARINE_IRIS_TOKEN_URL"):
        if not env(name):
            sys.exit(f"{name} is not set: run through bench/iris/run.sh")
    if not env("VOLTARINE_TEST_CA"):
        os.environ["VOLTARINE_TEST_CA"] = iris_standin.test_ca()

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)

    update_service = ensure_update_service()
    bench = Bench(opts)
    sizes = [record_count(m) for m in bench.backlog]
    body_bytes = [len(m["body"]) for m in bench.backlog]
    print(f"backlog: {opts.messages} messages of {len(iris_messages.DATASETS)} datasets,"
          f" {min(sizes)}-{max(sizes)} records (mean {statistics.mean(sizes):.1f}, {bench.rows} in all),"
          f" {min(body_bytes)}-{max(body_bytes)} bytes (mean {statistics.mean(body_bytes):.0f})", flush=True)
    results = []
    try:
        bench.setup()
        for n in range(1, opts.rounds + 1):
            before = bench.loader()
            r = bench.drain(n)
            after = bench.loader()
            r["loader"] = (before, after)
            r["ratio"] = r["row_rate"] / statistics.mean((before, after))
            results.append(r)
            show(r)
    finally:
        bench.cleanup()
        if update_service is not None:
            update_service.terminate()
            update_service.wait()

    ratios = sorted(r["ratio"] for r in results)
    loader = median([x for r in results for x in r["loader"]])
    rows = median([r["row_rate"] for r in results])
    print(f"\nmedians of {opts.rounds} rounds:")
    print(f"  loader alone:  {loader:8.0f} rows/s")
    print(f"  iris drain:    {rows:8.0f} rows/s {median([r['rate'] for r in results]):6.0f} msg/s;"
          f" vs the loader alone beside each drain: median {median(ratios):.2f}"
          f" ({', '.join(f'{x:.2f}' for x in ratios)}); medians {rows / loader:.2f};"
          f" program {median([r['cpu_program'] for r in results]):.2f} cores,"
          f" PostgreSQL backend {median([r['cpu_backends'] for r in results]):.2f},"
          f" stand-in {median([r['cpu_standin'] for r in results]):.2f}")
    for r in results:
        if r["problems"]:
            print(f"  !! round {r['round']}: {'; '.join(r['problems'])}")
    return 1 if any(r["problems"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
