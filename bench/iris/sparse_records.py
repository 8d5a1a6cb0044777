#!/usr/bin/python3
"""Peak memory and drain rate of the iris command taking sparse records:
messages whose records each leave out a different set of their fields, so
that hardly two records share a column set. For one build of the program or,
with --program given more than once, for several in turn (the same round of
each before the next round), side by side.

Run through bench/iris/sparse_records.sh (which builds the program, starts
the local PostgreSQL and IRIS stand-in and loads their environment). Per
round and program: a queue of its own on the stand-in, N messages of 1-6
sparse BOALF records (iris_messages.sparse_records, the same messages for
every program and round) published while the program is not running, then
the program started with an empty database; once the stand-in has every
message completed, the program's peak resident memory (VmHWM) is read and
it is stopped. The drain rate is messages a second from its first "Saved"
line to its last. Prints one line per run, then the medians per program.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import tempfile
import time
import uuid

from voltarine_testing import iris_messages, iris_standin
from voltarine_testing.harness import Postgres, ensure_update_service, env, free_port
from voltarine_testing.timed_program import TimedProgram

PUBLISH_CHUNK = 500
DATASET = "BOALF"


def backlog(count, seed):
    rng = random.Random(seed)
    return [{"subject": DATASET, "message_id": iris_messages.source_file_name(DATASET, f"sparse-{i:06d}"),
             "body": iris_messages.body(iris_messages.sparse_records(DATASET, rng.randint(1, 6), rng))}
            for i in range(count)]


def peak_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM")


def run(pg, standin, work, messages):
    """One run with a database, queue and HOME of its own: (peak bytes,
    messages a second, seconds from start to the queue drained)."""
    db = f"irissparse_{uuid.uuid4().hex[:10]}"
    home = os.path.join(work, db)
    os.makedirs(home)
    pg.query(f'CREATE DATABASE "{db}"')
    credentials = standin.new_queue()
    secret = os.path.join(work, f"secret-{db}")
    fd = os.open(secret, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(credentials.secret + "\n")
    for i in range(0, len(messages), PUBLISH_CHUNK):
        standin.publish(credentials.queue, messages[i:i + PUBLISH_CHUNK])
    args = ["iris", "--queue", credentials.queue, "--client-id", credentials.client_id, "--secret-file", secret,
            "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"), "--amqp-host",
            f"{env('VOLTARINE_IRIS_AMQP_HOST') or '127.0.0.1'}:{env('VOLTARINE_IRIS_AMQP_PORT') or 5671}",
            "-N", db, "-H", pg.host, "-P", pg.port, "-U", pg.user, "-s", str(free_port()), "-i", "100ms"]
    program = TimedProgram(args, home, extra_env={"SSL_CERT_FILE": iris_standin.test_ca()})
    try:
        program.type_password(pg.password)
        began = time.monotonic()
        standin.wait_status(credentials.queue, timeout=1800, completed=len(messages), available=0, locked=0)
        seconds = time.monotonic() - began
        peak = peak_kib(program.proc.pid) * 1024
        saved = program.wait_saved(len(messages), time.monotonic() + 30, step=30)[0]
        if saved != len(messages):
            raise RuntimeError(f"{saved} Saved lines for {len(messages)} messages:\n{program.describe()[-2000:]}")
        times = program.saved_times
        rate = (len(times) - 1) / (times[-1] - times[0]) if len(times) > 1 else float("nan")
    finally:
        program.stop()
        pg.drop_database(db)
        shutil.rmtree(home, ignore_errors=True)
    return peak, rate, seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--messages", type=int, default=20000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--program", action="append", metavar="LABEL=PATH",
                    help="a build of the program (default: VOLTARINE_PROGRAM)")
    opts = ap.parse_args()
    programs = [p.split("=", 1) for p in (opts.program or [f"program={env('VOLTARINE_PROGRAM')}"])]
    pg, standin = Postgres.shared(), iris_standin.StandIn()
    messages = backlog(opts.messages, opts.seed)
    records = sum(len(json.loads(m["body"])) for m in messages)
    print(f"{len(messages)} messages of sparse {DATASET} records, {records} records", flush=True)
    work = tempfile.mkdtemp(prefix="voltarine-irissparse-")
    results = {}
    update_service = ensure_update_service()
    try:
        for r in range(opts.rounds):
            for label, path in programs:
                os.environ["VOLTARINE_PROGRAM"] = path
                peak, rate, seconds = run(pg, standin, work, messages)
                results.setdefault(label, []).append((peak, rate, seconds))
                print(f"round {r + 1} {label}: peak {peak / 1e6:.0f} MB, {rate:.0f} messages/s "
                      f"(drained in {seconds:.1f} s)", flush=True)
    finally:
        if update_service is not None:
            update_service.terminate()
            update_service.wait()
        shutil.rmtree(work, ignore_errors=True)
    for label, runs in results.items():
        print(f"median {label}: peak {statistics.median(p for p, _, _ in runs) / 1e6:.0f} MB, "
              f"{statistics.median(r for _, r, _ in runs):.0f} messages/s, "
              f"drained in {statistics.median(s for _, _, s in runs):.1f} s ({len(runs)} runs)")


if __name__ == "__main__":
    main()
