#!/usr/bin/python3
"""The backfill command storing N files of the IRIS Archive stand-in, beside
the loader alone on the same records.

Run through bench/archive/run.sh (which builds, starts the services and loads
their environment). The archive: N generated one-record FREQ files, one a
minute from --start (the stand-in's "generate" seed; the same files in every
round). Each round, in turn:

  loader     bench/loading's loading_bench save-iris-files: DatasetTables::Store,
             as the backfill's loader calls it, on the same N files (one
             message a file, parsed once beforehand) in turn for a few
             seconds, its own database; files/s;
  backfill   voltarine_loopback backfill --from/--to over the N files'
             upload times, into a fresh database: wall time from start to
             exit, files/s, the peak resident memory (VmHWM of
             /proc/<pid>/status, read until the process exits), the files
             and rows stored counted in PostgreSQL afterwards; the CPU of
             the program, of its PostgreSQL backends and of the stand-in
             over the run, in cores;
  loader     the loader alone again, right after the program has ended.

The backfill's ratio is its files/s (whole run: start, listing, downloads,
stores, exit) against the mean of the two loader runs beside it, so that the
load of the shared machine weighs on both sides alike.

The server: with --server nginx (the default when Debian's nginx is there),
the downloads go to nginx on loopback (bench/archive/blob_front.py: the
same blob files from a folder, TLS with the stand-in's certificate) and
only the listings to the Python stand-in, through nginx; with --server
standin, everything goes to the stand-in. The server's CPU is the stand-in's
plus nginx's.

With --download-bench, each round also runs the download side alone
(bench/archive's archive_download_bench: the same listing and downloads
through the program's download pool, nothing stored) against the same
server: its files/s and CPU per file, and the server's CPU per file beside
it; and the loader alone's CPU per file (its process, not its backend).

With --memory-check M, one more backfill of the first M files only, after
the rounds, whose peak memory is set beside the N-file runs' (memory that
grows with the number of files shows there).

Prints one line per run, then medians. Uses its own databases and HOME;
removes them at the end and empties the stand-in.
"""
import argparse
import os
import resource
import urllib.parse
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import archive_standin
import blob_front
from voltarine_testing.harness import Postgres, ensure_update_service, env
from voltarine_testing import proc_stats

STEP = 60  # seconds between the generated files


def tag_time(epoch):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(epoch))


def peak_memory_kib(pid):
    """VmHWM of the process in KiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class Bench:
    def __init__(self, opts):
        self.opts = opts
        self.pg = Postgres.shared()
        self.tag = uuid.uuid4().hex[:10]
        self.load_db = f"archbench_load_{self.tag}"
        self.dbs = [self.load_db]
        self.work = tempfile.mkdtemp(prefix="voltarine-archbench-")
        self.home = os.path.join(self.work, "home")
        os.makedirs(self.home)
        self.archive = archive_standin.ArchiveStandIn()
        self.first = archive_standin.parse_time(opts.start)
        # The same files as the stand-in makes from the seed, for the loader.
        self.blobs = archive_standin.generated_blobs(opts.files, opts.start, "FREQ", STEP)
        self.loader_file = os.path.join(self.work, "files.tsv")
        with open(self.loader_file, "w", encoding="utf-8") as f:
            for b in self.blobs:
                f.write(f"{b.dataset}\t{b.file_name}\t{b.file_name}\t{b.records_text}\n")
        self.password_file = os.path.join(self.work, "dbpassword")
        fd = os.open(self.password_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.pg.password + "\n")
        self.proc = None
        self.standin_pid = standin_pid()
        self.front = None
        self.archive_url = env("VOLTARINE_ARCHIVE_URL")

    def setup(self):
        self.archive.reset(blobs=True)
        began = time.monotonic()
        added = self.archive.seed(generate=self.opts.files, dataset="FREQ", start=self.opts.start, step=STEP)
        if added["total"] != self.opts.files:
            raise RuntimeError(f"the stand-in holds {added['total']} files, not {self.opts.files}")
        self.pg.query(f'CREATE DATABASE "{self.load_db}"')
        if self.opts.server == "nginx":
            tls = os.path.join(os.environ.get("VOLTARINE_SERVICES_DIR", "/tmp/voltarine-services"), "archive", "tls")
            standin = urllib.parse.urlsplit(env("VOLTARINE_ARCHIVE_URL"))
            self.front = blob_front.BlobFront(
                self.opts.front_port, os.path.join(tls, "server.pem"), os.path.join(tls, "server.key"),
                f"https://127.0.0.1:{standin.port}", archive_standin.CONTAINER, self.blobs)
            self.archive_url = f"https://localhost:{self.opts.front_port}/{archive_standin.CONTAINER}"
        return time.monotonic() - began

    def server_cpu(self):
        """CPU seconds of the server so far: the stand-in's and nginx's."""
        pids = ([self.standin_pid] if self.standin_pid else []) + (self.front.pids() if self.front else [])
        return sum(proc_stats.cpu_seconds(p) or 0 for p in pids)

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.front is not None:
            self.front.stop()
        for db in self.dbs:
            self.pg.drop_database(db)
        try:
            self.archive.reset(blobs=True)
        except Exception as e:  # the stand-in may be gone already
            print(f"could not empty the stand-in: {e}", file=sys.stderr)
        shutil.rmtree(self.work, ignore_errors=True)

    def loader(self):
        """Files/s of the loader alone, and its process's CPU seconds a file."""
        cpu0 = children_cpu()
        out = subprocess.run([self.opts.loading_bench, "save-iris-files", str(self.opts.loading_seconds),
                              self.loader_file], env=dict(os.environ, VOLTARINE_BENCH_DB=self.load_db),
                             capture_output=True, text=True, timeout=300)
        if out.returncode != 0:
            raise RuntimeError(f"loading_bench save-iris-files failed: {out.stdout}{out.stderr}")
        rate = next(float(line.split()[1]) for line in out.stdout.splitlines() if line.startswith("result "))
        stored = rate * self.opts.loading_seconds
        return rate, (children_cpu() - cpu0) / stored if stored else None

    def downloads_alone(self):
        """The download side alone over the same files: files/s, its CPU and
        the server's, in microseconds a file."""
        server0 = self.server_cpu()
        last = self.first + (self.opts.files - 1) * STEP + 31
        out = subprocess.run([self.opts.download_bench, self.archive_url, tag_time(self.first), tag_time(last),
                              str(self.opts.downloads)],
                             env=dict(os.environ, SSL_CERT_FILE=env("VOLTARINE_TEST_CA")),
                             capture_output=True, text=True, timeout=self.opts.timeout)
        server = self.server_cpu() - server0
        line = next((x for x in out.stdout.splitlines() if x.startswith("result ")), None)
        if out.returncode != 0 or line is None:
            raise RuntimeError(f"archive_download_bench failed: {out.stdout}{out.stderr}")
        fields = line.split()[1:]
        got = dict(zip(fields[0::2], fields[1::2]))
        files = int(got["files"])
        return {"rate": float(got["files_per_s"]), "cpu_us": float(got["cpu_us_per_file"]),
                "server_us": server / files * 1e6}

    def command(self, db, files):
        # --to: just past the last file's upload (each is uploaded 30 s after its time).
        return [env("VOLTARINE_PROGRAM"), "backfill", "--non-interactive",
                "--from", tag_time(self.first), "--to", tag_time(self.first + (files - 1) * STEP + 31),
                "--archive-url", self.archive_url,
                "-N", db, "-H", self.pg.host, "-P", self.pg.port, "-U", self.pg.user,
                "--dbpassword-file", self.password_file]

    def backfill(self, label, files):
        db = f"archbench_{self.tag}_{label}"
        self.pg.query(f'CREATE DATABASE "{db}"')
        self.dbs.append(db)
        args = self.command(db, files)
        log = os.path.join(self.work, f"backfill-{label}.log")
        with open(log, "w", encoding="utf-8") as out:
            began = time.monotonic()
            self.proc = proc = subprocess.Popen(
                args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, cwd=self.home,
                env=dict(os.environ, HOME=self.home, SSL_CERT_FILE=env("VOLTARINE_TEST_CA")))
            peak, cpu, backends = None, None, {}
            server0 = self.server_cpu()
            deadline = began + self.opts.timeout
            polls = 0
            while proc.poll() is None:
                if polls % 10 == 5:  # its backends, once a second (psql costs CPU too)
                    for b in self.pg.query(f"SELECT pid FROM pg_stat_activity WHERE datname = '{db}'").split():
                        backends.setdefault(int(b), 0)
                for b in backends:
                    backends[b] = proc_stats.cpu_seconds(b) or backends[b]
                polls += 1
                if time.monotonic() > deadline:
                    proc.kill()
                    proc.wait()
                    raise RuntimeError(f"backfill {label}: not done in {self.opts.timeout} s")
                peak = peak_memory_kib(proc.pid) or peak
                cpu = proc_stats.cpu_seconds(proc.pid) or cpu
                time.sleep(0.1)
            wall = time.monotonic() - began
        server = self.server_cpu() - server0
        self.proc = None
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        stored = int(self.pg.query("SELECT count(*) FROM voltarine_ingested", db))
        has_table = int(self.pg.query("SELECT count(*) FROM pg_tables WHERE schemaname = 'iris' AND tablename = 'freq'", db))
        rows = int(self.pg.query("SELECT count(*) FROM iris.freq", db)) if has_table else 0
        problems = []
        if proc.returncode != 0:
            problems.append(f"exit status {proc.returncode}")
        if stored != files or rows != files:
            problems.append(f"{stored} files and {rows} rows stored of {files}")
        summary = [line for line in text.splitlines() if "stored" in line][-1:]
        self.pg.drop_database(db)
        self.dbs.remove(db)
        if problems:
            problems.append("output: " + text[-2000:])
        return {"label": label, "files": files, "wall": wall, "rate": stored / wall, "peak_mib": (peak or 0) / 1024,
                "cpu": cpu, "cpu_backends": sum(backends.values()), "cpu_server": server, "summary": summary[0].strip() if summary else "", "problems": problems}


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def standin_pid():
    """The archive stand-in's pid, from its services folder, or None."""
    folder = os.environ.get("VOLTARINE_SERVICES_DIR", "/tmp/voltarine-services")
    try:
        with open(os.path.join(folder, "archive", "standin.pid"), encoding="ascii") as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else float("nan")


def show(r):
    print(f"round {r['label']}: backfill of {r['files']} files {r['wall']:6.1f} s {r['rate']:6.0f} files/s,"
          f" peak RSS {r['peak_mib']:.1f} MiB | cores: program {(r['cpu'] or 0) / r['wall']:.2f}"
          f" pg {r['cpu_backends'] / r['wall']:.2f} server {(r['cpu_server'] or 0) / r['wall']:.2f}"
          f" | us a file: program {(r['cpu'] or 0) / r['files'] * 1e6:.0f} pg {r['cpu_backends'] / r['files'] * 1e6:.0f}"
          f" server {(r['cpu_server'] or 0) / r['files'] * 1e6:.0f}"
          + (f" | loader alone {r['loader'][0]:.0f} before, {r['loader'][1]:.0f} after: ratio {r['ratio']:.2f}"
             f" (its process {statistics.mean(r['loader_us']) * 1e6:.0f} us a file)"
             if "loader" in r else "")
          + (f" | downloads alone {r['alone']['rate']:.0f} files/s, program {r['alone']['cpu_us']:.0f} us a file,"
             f" server {r['alone']['server_us']:.0f} us a file" if "alone" in r else "")
          + f" | {r['summary']}"
          + (f" | !! {'; '.join(r['problems'])}" if r["problems"] else ""), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--files", type=int, default=20000, help="archive files (N)")
    ap.add_argument("--start", default="2024-01-01", help="time of the first generated file")
    ap.add_argument("--loading-seconds", type=int, default=5)
    ap.add_argument("--timeout", type=float, default=900, help="the most one backfill may take, seconds")
    ap.add_argument("--memory-check", type=int, default=0, metavar="M",
                    help="one more backfill of M files, for its peak memory")
    ap.add_argument("--loading-bench", required=True)
    ap.add_argument("--server", choices=("nginx", "standin"),
                    default="nginx" if blob_front.available() else "standin",
                    help="what serves the downloads (default: nginx when installed)")
    ap.add_argument("--front-port", type=int, default=18447, help="nginx's port")
    ap.add_argument("--download-bench", help="archive_download_bench: the download side alone each round")
    ap.add_argument("--downloads", type=int, default=4, help="downloads at once in the download side alone"
                    " (the backfill's default)")
    opts = ap.parse_args()
    for name in ("VOLTARINE_PROGRAM", "VOLTARINE_PG_PORT", "VOLTARINE_ARCHIVE_URL",
                 "VOLTARINE_ARCHIVE_ADMIN_URL", "VOLTARINE_TEST_CA"):
        if not env(name):
            sys.exit(f"{name} is not set: run through bench/archive/run.sh")

    def interrupted(signum, frame):
        raise KeyboardInterrupt(f"signal {signum}")
    signal.signal(signal.SIGTERM, interrupted)

    update_service = ensure_update_service()
    bench = Bench(opts)
    results = []
    extra = None
    try:
        seeded = bench.setup()
        print(f"archive: {opts.files} one-record FREQ files, one a minute from {opts.start}"
              f" (seeded in {seeded:.1f} s); downloads served by {opts.server}"
              f"; backfill: {' '.join(bench.command('DB', opts.files)[1:])}", flush=True)
        for n in range(1, opts.rounds + 1):
            before, before_us = bench.loader()
            r = bench.backfill(str(n), opts.files)
            after, after_us = bench.loader()
            r["loader"] = (before, after)
            r["loader_us"] = (before_us, after_us)
            if opts.download_bench:
                r["alone"] = bench.downloads_alone()
            r["ratio"] = r["rate"] / statistics.mean((before, after))
            results.append(r)
            show(r)
        if opts.memory_check:
            extra = bench.backfill("m", opts.memory_check)
            show(extra)
    finally:
        bench.cleanup()
        if update_service is not None:
            update_service.terminate()
            update_service.wait()

    bad = [r for r in results + ([extra] if extra else []) if r["problems"]]
    for r in bad:
        print(f"  !! round {r['label']}: {'; '.join(r['problems'])}")
    if not results:
        return 1 if bad else 0
    ratios = sorted(r["ratio"] for r in results)
    loader = median([x for r in results for x in r["loader"]])
    rate = median([r["rate"] for r in results])
    print(f"\nmedians of {len(results)} rounds:")
    print(f"  loader alone: {loader:8.0f} files/s")
    print(f"  backfill:     {rate:8.0f} files/s, {median([r['wall'] for r in results]):.1f} s for {opts.files} files,"
          f" peak RSS {median([r['peak_mib'] for r in results]):.1f} MiB;"
          f" vs the loader alone beside each: median {median(ratios):.2f}"
          f" ({', '.join(f'{x:.2f}' for x in ratios)}); medians {rate / loader:.2f}")
    rs = results
    print(f"  CPU a file, us: backfill program {median([(r['cpu'] or 0) / r['files'] * 1e6 for r in rs]):.0f},"
          f" its backend {median([r['cpu_backends'] / r['files'] * 1e6 for r in rs]):.0f},"
          f" server ({opts.server}) {median([(r['cpu_server'] or 0) / r['files'] * 1e6 for r in rs]):.0f};"
          f" loader alone's process {median([x for r in rs for x in r['loader_us']]) * 1e6:.0f}")
    if all("alone" in r for r in rs):
        print(f"  download side alone: {median([r['alone']['rate'] for r in rs]):.0f} files/s,"
              f" program {median([r['alone']['cpu_us'] for r in rs]):.0f} us a file,"
              f" server {median([r['alone']['server_us'] for r in rs]):.0f} us a file")
    if extra:
        print(f"  memory check: {extra['files']} files peak RSS {extra['peak_mib']:.1f} MiB"
              f" against {median([r['peak_mib'] for r in results]):.1f} MiB for {opts.files}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
