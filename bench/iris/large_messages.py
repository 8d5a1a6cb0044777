#!/usr/bin/python3
"""Peak memory of the iris command taking large IRIS messages: one body
alone, and several of the same size back to back, side by side; for one
build of the program or, with --program given more than once, for several
in turn (the same round of each before the next round).

Run through bench/iris/large_messages.sh (which builds the program with the
real 64 MiB body limit, starts the local PostgreSQL and IRIS stand-in and
loads their environment). Per round and shape, in turn: a queue of its own
on the stand-in, the bodies published while the program is not running
(FREQ records, string-wrapped as IRIS sends them), then the program started
with an empty database; once the stand-in has every message completed, the
program's peak resident memory (VmHWM) is read and it is stopped. Prints one
line per run and, per program and shape, the median peak and its ratio
to the body, the peak being counted above that of the same program taking
one small message (its resident memory without a large message).
"""
import argparse
import json
import os
import shutil
import statistics
import tempfile
import time
import uuid

from voltarine_testing.harness import Postgres, env, free_port

from voltarine_testing import iris_standin
from voltarine_testing.timed_program import TimedProgram


def body(records, tag):
    rows = [{"dataset": "FREQ", "measurementTime": f"2024-06-{1 + i // 86400 % 28:02d}T"
             f"{i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d}Z", "frequency": 50.0 + (i % 1000) / 10000,
             "note": tag} for i in range(records)]
    return json.dumps(rows, separators=(",", ":"))


def peak_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def run(pg, standin, work, records, count):
    """One run with a database, queue and HOME (so a subscriber queue) of its own."""
    db = f"irislarge_{uuid.uuid4().hex[:10]}"
    home = os.path.join(work, db)
    os.makedirs(home)
    pg.query(f'CREATE DATABASE "{db}"')
    credentials = standin.new_queue()
    secret = os.path.join(work, f"secret-{db}")
    fd = os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(credentials.secret + "\n")
    bodies = [body(records, f"{db}-{n}") for n in range(count)]
    for n, b in enumerate(bodies):
        standin.publish(credentials.queue, [{"subject": "FREQ", "message_id": f"FREQ_{db}_{n}.json", "body": b}])
    args = ["iris", "--queue", credentials.queue, "--client-id", credentials.client_id, "--secret-file", secret,
            "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"), "--amqp-host",
            f"{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:{env('VOLTARINE_IRIS_AMQP_PORT') or 5671}",
            "-N", db, "-H", pg.host, "-P", pg.port, "-U", pg.user, "-s", str(free_port()), "-i", "100ms"]
    program = TimedProgram(args, home, extra_env={"SSL_CERT_FILE": iris_standin.test_ca()})
    try:
        program.type_password(pg.password)
        began = time.monotonic()
        standin.wait_status(credentials.queue, timeout=900, completed=count, available=0, locked=0)
        seconds = time.monotonic() - began
        peak = peak_kib(program.proc.pid) * 1024
    finally:
        program.stop()
        pg.drop_database(db)
        shutil.rmtree(home, ignore_errors=True)
    return peak, len(bodies[0]), seconds


BASELINE_RECORDS = 100


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--records", type=int, default=260000, help="records a body (default %(default)s: ~29 MB)")
    ap.add_argument("--count", type=int, default=4, help="bodies back to back (default %(default)s)")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--program", action="append", metavar="LABEL=PATH",
                    help="a build of the program (default: VOLTARINE_PROGRAM)")
    opts = ap.parse_args()
    programs = [p.split("=", 1) for p in (opts.program or [f"program={env('VOLTARINE_PROGRAM')}"])]
    pg, standin = Postgres.shared(), iris_standin.StandIn()
    work = tempfile.mkdtemp(prefix="voltarine-irislarge-")
    results = {}
    try:
        for r in range(opts.rounds):
            for label, path in programs:
                os.environ["VOLTARINE_PROGRAM"] = path
                base, _, _ = run(pg, standin, work, BASELINE_RECORDS, 1)
                for count in (1, opts.count):
                    peak, size, seconds = run(pg, standin, work, opts.records, count)
                    results.setdefault((label, count), []).append((peak - base, size))
                    print(f"round {r + 1} {label}: {count} bodies of {size / 1e6:.1f} MB: peak {peak / 1e6:.0f} MB, "
                          f"{(peak - base) / 1e6:.0f} MB above one small message ({(peak - base) / size:.1f}x a body), "
                          f"{seconds:.1f} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for (label, count), runs in results.items():
        peak = statistics.median(p for p, _ in runs)
        size = runs[0][1]
        print(f"median {label}: {count} bodies of {size / 1e6:.1f} MB: {peak / 1e6:.0f} MB above one small message "
              f"({peak / size:.1f}x a body)")


if __name__ == "__main__":
    main()
