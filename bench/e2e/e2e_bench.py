#!/usr/bin/python3
"""The whole program's speed from a broker backlog, beside the loader alone.

Run through bench/e2e/run.sh (which builds, starts the services and loads
their environment). Each round, in turn:

  loader, FREQ  bench/loading's loading_bench storing FREQ messages of the
             backlog's mean row count for a few seconds (for comparison with
             earlier figures);
  plain      a backlog of N typical messages (1-5 KB BMRS XML, 1-20 rows, six
             flows) published to the BMRS topic while the program is stopped
             but its durable subscription exists; then the program
             (voltarine_loopback) starts and drains it: "Message ... Saved"
             lines against time, rows checked in PostgreSQL afterwards;
  subs       the same with S WebSocket subscribers of every flow connected
             (their sub-queues exist in the queue from the set-up), resident
             memory read from /proc while the backlog drains.

Each drain is bracketed by the loader alone: loading_bench storing that
drain's very documents (the same flows and rows, parsed and encoded
beforehand) in turn for a few seconds, once right before the program starts
(the backlog already published) and once right after it has stopped. The
drain's ratio is its rate against the mean of the two, so that the load of
the shared machine, which drifts over tens of seconds, weighs on both sides
alike.

Prints one line per run, then medians and ratios. Uses its own databases,
HOME folders, client id and subscriber ids; removes them at the end, and the
durable subscription with them.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

from voltarine_testing import bmrs_messages, proc_stats
from voltarine_testing.broker import publish_backlog, remove_durable_subscription
from voltarine_testing.harness import Postgres, ensure_update_service, env, free_port, wait_until_subscribed
from voltarine_testing.timed_program import TimedProgram

from subscriber_pool import SubscriberPool

class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.pg = Postgres.shared()
        tag = uuid.uuid4().hex[:10]
        self.tag = tag
        self.db, self.load_db = f"e2ebench_{tag}", f"e2ebench_load_{tag}"
        self.client_id = f"e2ebench-{tag}"
        self.subscriber_ids = [f"e2ebench-{tag}-{i}" for i in range(opts.subscribers)]
        self.work = tempfile.mkdtemp(prefix="voltarine-e2ebench-")
        self.homes = {"plain": os.path.join(self.work, "plain"),
                      "subs": os.path.join(self.work, "subs")}
        for h in self.homes.values():
            os.makedirs(h)
        self.program = None
        self.pool = None
        ca = env("VOLTARINE_TEST_CA")
        self.broker_pid = proc_stats.read_pid(
            os.path.join(os.path.dirname(os.path.dirname(ca)), "broker.pid")) if ca else None

    # -- the program ---------------------------------------------------------
    def start_program(self, home):
        port = free_port()
        args = ["run", "-k", env("VOLTARINE_BROKER_KEY"), "-c", self.client_id, "-N", self.db,
                "-H", self.pg.host, "-P", self.pg.port, "-U", self.pg.user, "-s", str(port),
                "-i", self.opts.interval]
        self.program = TimedProgram(args, home)
        self.program.type_password(self.pg.password)
        return port

    def stop_program(self):
        if self.pool is not None:
            self.pool.close()
            self.pool = None
        if self.program is not None:
            self.program.stop()
            self.program = None

    def backend_pids(self):
        out = self.pg.query(f"SELECT pid FROM pg_stat_activity WHERE datname = '{self.db}'")
        return [int(p) for p in out.split()] if out else []

    # -- set-up and clean-up ---------------------------------------------------
    def setup(self):
        self.pg.query(f'CREATE DATABASE "{self.db}"')
        self.pg.query(f'CREATE DATABASE "{self.load_db}"')
        self.loading_bench("setup")
        # The durable subscription, the flow tables, and the subscribers' durable
        # sub-queues in the queue of the "subs" home.
        port = self.start_program(self.homes["subs"])
        if not wait_until_subscribed(self.program):
            raise RuntimeError("the program never subscribed:\n" + self.program.describe())
        if self.subscriber_ids:
            self.pool = SubscriberPool(port, self.subscriber_ids)
            if not self.pool.wait_connected(60):
                raise RuntimeError(f"only {self.pool.connected} subscribers connected")
            time.sleep(1)  # their subscriptions are written on connection
        self.stop_program()

    def cleanup(self):
        self.stop_program()
        try:
            problem = remove_durable_subscription(self.client_id)
            if problem:
                print(f"could not remove the durable subscription {self.client_id}: {problem}")
        except (OSError, RuntimeError) as e:
            print(f"could not remove the durable subscription {self.client_id}: {e}")
        for db in (self.db, self.load_db):
            self.pg.drop_database(db)
        shutil.rmtree(self.work, ignore_errors=True)

    # -- the loader alone --------------------------------------------------------
    def loading_bench(self, *args):
        out = subprocess.run([self.opts.loading_bench] + [str(a) for a in args],
                             env=dict(os.environ, VOLTARINE_BENCH_DB=self.load_db),
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"loading_bench {args} failed: {out.stdout}{out.stderr}")
        for line in out.stdout.splitlines():
            if line.startswith("result "):
                return float(line.split()[1])
        return None

    def run_probe(self, pid, backends):
        """Starts the --probe command on the draining program (in the first
        run of the --probe-run kind only; its figures are then disturbed by
        the probe)."""
        command = self.opts.probe.format(pid=pid, backend=backends[0] if backends else "")
        print(f"probe: {command}", flush=True)
        subprocess.Popen(command, shell=True)

    # -- one drain of a backlog ----------------------------------------------------
    def drain(self, kind, round_no):
        tag = f"B{self.tag}r{round_no}{kind[0]}"
        files = bmrs_messages.write_set(os.path.join(self.work, "messages", tag), tag,
                                        self.opts.files_per_flow, seed=round_no, flows=self.opts.flows)
        sent, rows_by_flow, publish_s = publish_backlog(files, self.opts.messages)
        rows = sum(rows_by_flow.values())
        documents = [path for docs in files.values() for path, _, _ in docs]
        loader_before = self.loading_bench("save-files", self.opts.loading_seconds, *documents)

        port = self.start_program(self.homes[kind])
        program = self.program
        pid = program.proc.pid
        if kind == "subs" and self.subscriber_ids:
            self.pool = SubscriberPool(port, self.subscriber_ids)
        max_rss = 0
        cpu0 = None
        deadline = time.monotonic() + self.opts.drain_timeout
        while True:
            saved, over = program.wait_saved(sent, deadline)
            if over:
                break
            if cpu0 is None and saved > 0:
                backends = self.backend_pids()
                if self.opts.probe and kind == self.opts.probe_run and round_no == 1:
                    self.run_probe(pid, backends)
                t_cpu0 = time.monotonic()
                names = proc_stats.thread_names(pid)
                cpu0 = (proc_stats.cpu_seconds(pid), proc_stats.thread_cpu(pid),
                        {b: proc_stats.cpu_seconds(b) for b in backends},
                        proc_stats.cpu_seconds(self.broker_pid) if self.broker_pid else None,
                        proc_stats.thread_schedstats(pid), {b: proc_stats.schedstat(b) for b in backends},
                        len(program.saved_times))
            max_rss = max(max_rss, proc_stats.memory_kib(pid).get("VmRSS", 0))
        if saved < sent:
            raise RuntimeError(f"{kind} round {round_no}: {saved} of {sent} messages saved\n"
                               + program.describe()[-3000:])
        if cpu0 is None:
            raise RuntimeError(f"{kind} round {round_no}: the backlog was gone before the first"
                               " reading; give it more messages")
        t_first, t_last = program.saved_times[0], program.saved_times[sent - 1]
        cpu1 = (proc_stats.cpu_seconds(pid), proc_stats.thread_cpu(pid),
                {b: proc_stats.cpu_seconds(b) for b in cpu0[2]},
                proc_stats.cpu_seconds(self.broker_pid) if self.broker_pid else None,
                proc_stats.thread_schedstats(pid), {b: proc_stats.schedstat(b) for b in cpu0[2]},
                len(program.saved_times))
        span = time.monotonic() - t_cpu0
        time.sleep(1)  # the last acknowledgements reach the broker
        mem = proc_stats.memory_kib(pid)
        ended = program.proc.poll()
        max_rss = max(max_rss, mem.get("VmRSS", 0))
        received = sum(self.pool.received) if self.pool else 0
        t_connect = program.first_time("err", "Connecting to")
        extra = len(program.saved_times) - sent
        self.stop_program()
        log = program.text("err")
        loader_after = self.loading_bench("save-files", self.opts.loading_seconds, *documents)

        stored = 0
        for flow in rows_by_flow:
            stored += int(self.pg.query(
                f'SELECT count(*) FROM "{flow}" WHERE subject LIKE \'%.{tag}\'', self.db))
        problems = []
        if stored != rows:
            problems.append(f"{stored} rows stored, {rows} sent")
        if ended is not None:
            problems.append(f"the program ended by itself with status {ended}")
        if problems:
            print(f"!! {kind} round {round_no}: " + "; ".join(problems) + "; its log:\n"
                  + log[-2000:], flush=True)

        def per_core(a, b):
            return None if a is None or b is None else (b - a) / span

        # Where the loader and the database backend spend a message's time: on
        # a CPU, waiting for one, and how often they are woken; the rest of the
        # message's time they wait on each other. The loader is the thread the
        # program names so that runs most often (LevelDB's compaction thread,
        # started from it, inherits its name), else the busiest thread.
        def sched(before, after):
            done = after[6] - before[6]
            pairs = {t: (after[4][t], s) for t, s in before[4].items() if t in after[4]}
            named = [p for t, p in pairs.items() if names.get(t) == "loader"]
            busiest = (max(named, key=lambda p: p[0][2] - p[1][2]) if named
                       else max(pairs.values(), key=lambda p: p[0][0] - p[1][0]))
            backend = [(after[5][b], s) for b, s in before[5].items() if s and after[5].get(b)]
            out = {}
            for name, group in (("loader", [busiest]), ("backend", backend)):
                if group and done > 0:
                    out[name] = tuple(sum(a[i] - b[i] for a, b in group) / done / (1e6 if i < 2 else 1)
                                      for i in range(3))
            return out

        threads = sorted((((cpu1[1].get(t, 0) - c) / span, names.get(t, "?")) for t, c in cpu0[1].items()),
                         reverse=True)
        row_rate = rows * (sent - 1) / sent / (t_last - t_first)
        return {
            "kind": kind, "round": round_no, "messages": sent, "rows": rows,
            "publish_rate": sent / publish_s,
            "rate": (sent - 1) / (t_last - t_first), "row_rate": row_rate,
            "loader": (loader_before, loader_after),
            "ratio": row_rate / statistics.mean((loader_before, loader_after)),
            "with_connect": sent / (t_last - t_connect) if t_connect else None,
            "extra_lines": extra,
            "cpu_program": per_core(cpu0[0], cpu1[0]),
            "cpu_backends": sum((cpu1[2][b] or 0) - (c or 0) for b, c in cpu0[2].items()) / span,
            "cpu_broker": per_core(cpu0[3], cpu1[3]),
            "threads": threads[:4],
            "max_rss_mib": max_rss / 1024, "hwm_mib": mem.get("VmHWM", 0) / 1024,
            "os_threads": mem.get("Threads", 0), "frames": received, "problems": problems,
            "sched": sched(cpu0, cpu1), "ms_per_message": (t_last - t_first) * 1000 / (sent - 1),
        }


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def show(r):
    threads = " ".join(f"{name} {t:.2f}" for t, name in r["threads"])
    sched = "; ".join(f"{name} {c:.2f} ms on CPU + {w:.2f} ms waiting for one, {n:.0f} wake-ups"
                      for name, (c, w, n) in r["sched"].items())
    cores = f"program {r['cpu_program']:.2f} [{threads}] pg {r['cpu_backends']:.2f}"
    if r["cpu_broker"] is not None:
        cores += f" broker {r['cpu_broker']:.2f}"
    print(f"{r['kind']:<6} round {r['round']}: {r['rate']:7.0f} msg/s {r['row_rate']:8.0f} rows/s"
          f" | loader alone {r['loader'][0]:.0f} before, {r['loader'][1]:.0f} after:"
          f" ratio {r['ratio']:.2f} (with connection {r['with_connect'] or 0:5.0f} msg/s; published at"
          f" {r['publish_rate']:.0f} msg/s) | cores: {cores}"
          f" | RSS max {r['max_rss_mib']:.1f} MiB, HWM {r['hwm_mib']:.1f} MiB,"
          f" {r['os_threads']} threads, {r['frames']} frames to subscribers"
          + (f" | {r['extra_lines']} lines beyond the backlog" if r["extra_lines"] else "")
          + f"\n       per message ({r['ms_per_message']:.2f} ms): {sched}",
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--messages", type=int, default=10000, help="backlog size per run")
    ap.add_argument("--subscribers", type=int, default=100)
    ap.add_argument("--interval", default="100ms", help="the program's server interval (-i)")
    ap.add_argument("--loading-seconds", type=int, default=3)
    ap.add_argument("--files-per-flow", type=int, default=8)
    ap.add_argument("--flows", type=lambda v: v.split(","), default=bmrs_messages.FLOWS,
                    help="flows of the backlog, comma-separated (default: %(default)s)")
    ap.add_argument("--drain-timeout", type=float, default=600)
    ap.add_argument("--loading-bench", required=True)
    ap.add_argument("--probe", help="a shell command started once the first plain run has begun to"
                    " store ({pid}: the program, {backend}: its PostgreSQL backend), e.g."
                    " \"perf record -g -p {pid} -o /tmp/p.data -- sleep 5\"; that run's figures"
                    " are disturbed by it")
    ap.add_argument("--probe-run", choices=["plain", "subs"], default="plain",
                    help="the run the --probe command watches: the first without subscribers (default)"
                    " or the first with them")
    opts = ap.parse_args()
    for name in ("VOLTARINE_PROGRAM", "VOLTARINE_STOMP_SEND", "VOLTARINE_PG_PORT",
                 "VOLTARINE_BROKER_KEY", "VOLTARINE_TEST_CA"):
        if not env(name):
            sys.exit(f"{name} is not set: run through bench/e2e/run.sh")

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)

    update_service = ensure_update_service()
    bench = Bench(opts)
    results = []
    try:
        bench.setup()
        sample = bmrs_messages.write_set(os.path.join(bench.work, "sample"), "x", opts.files_per_flow,
                                         flows=opts.flows)
        docs = [d for files in sample.values() for d in files]
        mean_rows = statistics.mean(r for _, r, _ in docs)
        loader_rows = round(mean_rows)
        print(f"backlog: {opts.messages} messages of {len(sample)} flows, {min(b for *_, b in docs)}-"
              f"{max(b for *_, b in docs)} bytes, {min(r for _, r, _ in docs)}-"
              f"{max(r for _, r, _ in docs)} rows (mean {mean_rows:.1f}); "
              f"{opts.subscribers} subscribers in 'subs' runs, server interval {opts.interval}",
              flush=True)
        for n in range(1, opts.rounds + 1):
            freq = bench.loading_bench("save", loader_rows, opts.loading_seconds)
            results.append({"kind": "loader-freq", "round": n, "row_rate": freq})
            print(f"loader round {n}: {freq:8.0f} rows/s (FREQ messages of {loader_rows} rows)", flush=True)
            for kind in ("plain", "subs"):
                results.append(bench.drain(kind, n))
                show(results[-1])
    finally:
        bench.cleanup()
        if update_service is not None:
            update_service.terminate()
            update_service.wait()

    pick = lambda kind, key: [r[key] for r in results if r["kind"] == kind]  # noqa: E731
    loader = median([x for r in results if "loader" in r for x in r["loader"]])
    loader_freq = median(pick("loader-freq", "row_rate"))
    print(f"\nmedians of {opts.rounds} rounds:")
    print(f"  loader alone:          {loader:8.0f} rows/s on the backlog's documents,"
          f" {loader_freq:8.0f} rows/s on FREQ messages of {loader_rows} rows")
    for kind, label in (("plain", "end to end"), ("subs", f"end to end, {opts.subscribers} subscribers")):
        rate, rows = median(pick(kind, "rate")), median(pick(kind, "row_rate"))
        ratios = sorted(pick(kind, "ratio"))
        print(f"  {label + ':':<23}{rows:8.0f} rows/s {rate:6.0f} msg/s;"
              f" vs the loader alone beside each drain: median {median(ratios):.2f}"
              f" ({', '.join(f'{x:.2f}' for x in ratios)}); medians {rows / loader:.2f}"
              f"; vs FREQ {rows / loader_freq:.2f};"
              f" program {median(pick(kind, 'cpu_program')):.2f} cores,"
              f" its busiest thread {median([t[0][0] for t in pick(kind, 'threads') if t]):.2f},"
              f" PostgreSQL backend {median(pick(kind, 'cpu_backends')):.2f},"
              f" broker {median(pick(kind, 'cpu_broker')):.2f}")
    if not opts.subscribers:  # both drains of a round are alike: one figure for all of them
        ratios = sorted(r["ratio"] for r in results if "ratio" in r)
        print(f"  every drain vs the loader alone beside it: median {median(ratios):.2f}"
              f" of {len(ratios)} ({', '.join(f'{x:.2f}' for x in ratios)})")
    for r in results:
        if r.get("problems"):
            print(f"  !! {r['kind']} round {r['round']}: {'; '.join(r['problems'])}")
    print(f"  resident memory, {opts.subscribers} subscribers: VmRSS max {max(pick('subs', 'max_rss_mib')):.1f} MiB,"
          f" VmHWM max {max(pick('subs', 'hwm_mib')):.1f} MiB"
          f" (without subscribers: VmHWM max {max(pick('plain', 'hwm_mib')):.1f} MiB)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt as e:
        sys.exit(f"interrupted: {e}")
