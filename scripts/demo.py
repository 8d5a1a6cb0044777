#!/usr/bin/python3
"""The demo's driver: runs the program and shows a message's road through it,
first from the BMRS push feed (`run`), then from IRIS (`iris`).

Called by scripts/demo once the services run; its one argument is the folder
that stands in for the program's home (the subscriber queue lives there).
"""
import json
import os
import subprocess
import sys
import time
import urllib.request

from voltarine_testing.harness import (Postgres, Program, ensure_update_service, env, free_port, publish,
                                       wait_for_port, wait_until_subscribed)
from voltarine_testing.subscriber import Subscriber
from voltarine_testing import iris_standin
import archive_standin

DATABASE = "voltarine_demo"
CLIENT_ID = "voltarine-demo"
IRIS_DATASETS = ["FREQ", "BOALF", "FUELINST", "SYSWARN"]
FLOWS = [("freq.xml", "FREQ"), ("boalf.xml", "BOALF"), ("fuelinst.xml", "FUELINST"), ("pn.xml", "PN")]


def say(text):
    print(f"\n== {text}", flush=True)


def main():
    home = sys.argv[1]
    os.makedirs(home, exist_ok=True)
    # Whatever this starts is stopped on every way out, a failed step included.
    started = []
    try:
        return show(home, started)
    finally:
        for stop in reversed(started):
            stop()


def show(home, started):
    update_service = ensure_update_service()
    if update_service is not None:
        started.append(lambda: (update_service.terminate(), update_service.wait()))
    pg = Postgres.shared()
    if pg.query(f"SELECT count(*) FROM pg_database WHERE datname = '{DATABASE}'") == "0":
        pg.query(f'CREATE DATABASE "{DATABASE}"')
    before = {}
    for _, t in FLOWS:
        exists = pg.query(f"SELECT count(*) FROM pg_tables WHERE tablename = '{t}'", DATABASE) != "0"
        before[t] = int(pg.query(f'SELECT count(*) FROM "{t}"', DATABASE)) if exists else 0

    port = free_port()
    say(f"starting: voltarine run -k <key> -c {CLIENT_ID} -N {DATABASE} -P {pg.port} -s {port}")
    program = Program(["run", "-k", env("VOLTARINE_BROKER_KEY"), "-c", CLIENT_ID, "-N", DATABASE,
                       "-H", pg.host, "-P", pg.port, "-U", pg.user, "-s", str(port)], home)
    started.append(program.stop)
    program.type_password(pg.password)
    if not wait_until_subscribed(program):
        print(program.describe())
        return 1
    say("warm-up: the program is subscribed")
    print("   The broker's topic keeps messages only for subscriptions that exist, so the demo first\n"
          "   publishes messages of a made-up flow, WARMUP, until the program reports one. The\n"
          "   program stores only the 59 flows it knows: for any other it prints\n"
          "   'WARMUP message is not accounted for', stores nothing and acknowledges it (its\n"
          "   'Message WARMUP ... Saved' line says it was handled). Both lines are expected.")
    subscriber = Subscriber(port, "demo-subscriber", "FREQ,BOALF,FUELINST,PN")
    started.append(subscriber.close)
    subscriber.connected.wait(30)
    time.sleep(0.5)

    say("publishing four BMRS messages to /topic/bmrsTopic over STOMP+TLS")
    for f, t in FLOWS:
        publish([f], t)
        print(f"   {t:<9} from tests/e2e/messages/{f}")
    program.wait_for("out", r"^Message (?!WARMUP).* Saved$", count=len(FLOWS), timeout=60)

    say("the program's standard output (one line per handled message)")
    for line in program.lines["out"]:
        print("   [stdout] " + line)

    say(f"rows in PostgreSQL database {DATABASE} (psql)")
    for _, t in FLOWS:
        now = int(pg.query(f'SELECT count(*) FROM "{t}"', DATABASE))
        print(f"   {t:<9} {now} rows ({now - before[t]} new)")
    print(pg.query('SELECT id, "PubTs", "TS", "SF" FROM "FREQ" ORDER BY id DESC LIMIT 2', DATABASE)
          .replace("\n", "\n   ").join(["   ", ""]))

    say("what the WebSocket subscriber 'demo-subscriber' received")
    subscriber.wait_for(len(FLOWS), timeout=30)
    for m in subscriber.messages:
        rows = json.loads(m)
        print(f"   {rows[0].get('flow')}: {len(rows)} rows, {len(m)} bytes: {m[:100]}...")

    say("the program's log (standard error)")
    for line in program.lines["err"]:
        print("   [stderr] " + line)
    program.stop()
    subscriber.close()
    if show_iris(home, started, pg) != 0:
        return 1
    if show_backfill(home, pg) != 0:
        return 1
    next_steps(pg)
    return 0


def show_iris(home, started, pg):
    """The same road from the feed of today: the iris command against the
    local IRIS stand-in, with its default queue and client."""
    iris = iris_standin.StandIn()
    creds = iris.default_credentials()
    secret = os.path.join(home, "iris.secret")
    with open(secret, "w", encoding="utf-8") as f:
        f.write(creds.secret + "\n")
    os.chmod(secret, 0o600)
    password = os.path.join(home, "dbpassword")
    with open(password, "w", encoding="utf-8") as f:
        f.write(pg.password + "\n")
    os.chmod(password, 0o600)
    port = free_port()
    metrics_port = free_port()
    amqp = f"{env('VOLTARINE_IRIS_AMQP_HOST')}:{env('VOLTARINE_IRIS_AMQP_PORT')}"
    args = ["iris", "--non-interactive", "--queue", creds.queue, "--client-id", creds.client_id,
            "--secret-file", secret, "--token-url", env("VOLTARINE_IRIS_TOKEN_URL"),
            "--amqp-host", amqp, "-N", DATABASE, "-H", pg.host, "-P", pg.port, "-U", pg.user,
            "--dbpassword-file", password, "-s", str(port), "--metricsport", str(metrics_port)]
    extra_env = {"SSL_CERT_FILE": iris_standin.test_ca()}
    shown = (f"voltarine iris --non-interactive --queue {creds.queue} --client-id {creds.client_id}"
             f" --secret-file <file> --token-url <local> --amqp-host {amqp} -N {DATABASE} -s {port}"
             f" --metricsport {metrics_port}")
    say(f"preflight: {shown} --check")
    print("   Each check says ok or why not; nothing is taken from the queue and no table is made.")
    check = Program(args + ["--check"], home, stdin_terminal=False, extra_env=extra_env)
    checked = check.exit_code(timeout=90)
    for line in check.lines["out"]:
        print("   [check] " + line)
    if checked != 0:
        print(check.describe())
        return 1
    say(f"starting: {shown}")
    program = Program(args, home, stdin_terminal=False, extra_env=extra_env)
    started.append(program.stop)
    if not wait_for_port(port) or not wait_for_port(metrics_port):
        print(program.describe())
        return 1
    # A subscriber id of its own: the BMRS part's subscriber may have a
    # backlog kept from earlier runs.
    subscriber = Subscriber(port, "demo-iris-subscriber")
    started.append(subscriber.close)
    subscriber.connected.wait(30)
    say("publishing IRIS messages of four datasets to the stand-in's queue (AMQP 1.0 over TLS)")
    before = pg.query("SELECT count(*) FROM voltarine_ingested", DATABASE)
    for name in IRIS_DATASETS:
        records = iris_standin.load_fixture(f"{name}.json")
        iris.publish_records(creds.queue, records)
        print(f"   {name:<9} {len(records)} records from tests/e2e/iris/{name}.json")
    program.wait_for("out", r"^Message .* Saved$", count=len(IRIS_DATASETS), timeout=60)
    say("the program's standard output (one line per stored message)")
    for line in program.lines["out"]:
        print("   [stdout] " + line)
    say(f"tables of the iris schema in {DATABASE}: a table per dataset, typed from the records")
    for name in IRIS_DATASETS:
        print(f"   iris.{name.lower():<9} {pg.query(f'SELECT count(*) FROM iris.{name.lower()}', DATABASE)} rows")
    print(pg.query("SELECT column_name || ' ' || data_type FROM information_schema.columns WHERE table_schema"
                   " = 'iris' AND table_name = 'freq' ORDER BY ordinal_position", DATABASE)
          .replace("\n", "\n   ").join(["   ", ""]))
    print(f"   ledger entries: {before} before, {pg.query('SELECT count(*) FROM voltarine_ingested', DATABASE)} now")
    say("what the WebSocket subscriber 'demo-iris-subscriber' received (every dataset)")
    subscriber.wait_for(len(IRIS_DATASETS), timeout=30)
    for m in subscriber.messages[-len(IRIS_DATASETS):]:
        rows = json.loads(m)
        print(f"   {rows[0].get('flow')}: {len(rows)} records, {len(m)} bytes: {m[:100]}...")
    print(f"   the queue at the stand-in: {iris.status(creds.queue)}")
    say(f"health and metrics, served on --metricsport {metrics_port}")
    print(f"   [GET /healthz] {http_get(metrics_port, '/healthz')}")
    metrics = http_get(metrics_port, "/metrics").splitlines()
    for line in metrics:  # a few of the samples, those that are not zero
        if line.startswith(("voltarine_messages_stored_total", "voltarine_feed_connected",
                            "voltarine_iris_bodies_total")) and not line.endswith(" 0"):
            print(f"   [GET /metrics] {line}")
    print(f"   ({len(metrics)} lines in all, every counter at zero included)")
    say("the program's log (standard error)")
    for line in program.lines["err"]:
        print("   [stderr] " + line)
    return 0


def show_backfill(home, pg):
    """History from the IRIS Archive: three days of files from the local
    archive stand-in, stored once each; a second run finds them all stored.
    The program writes to this terminal, so its progress line shows here."""
    archive = archive_standin.ArchiveStandIn()
    archive.reset(blobs=True)
    archive.seed(days=3, start="2024-06-01", files_per_day=4)
    archive.fault("slow", count=40, seconds=0.1, stage="body", ops=["get"])  # time to see the progress line
    password = os.path.join(home, "dbpassword")
    args = ["backfill", "--non-interactive", "--from", "2024-06-01T00:00:00Z", "--to", "2024-06-04T00:00:00Z",
            "--archive-url", env("VOLTARINE_ARCHIVE_URL"), "-N", DATABASE, "-H", pg.host, "-P", pg.port,
            "-U", pg.user, "--dbpassword-file", password]
    run_env = dict(os.environ, SSL_CERT_FILE=archive_standin.test_ca())
    for attempt in ("first", "again"):
        say(f"backfill ({attempt}): voltarine backfill --from 2024-06-01T00:00:00Z --to 2024-06-04T00:00:00Z"
            f" --archive-url <local stand-in> -N {DATABASE}")
        done = subprocess.run([env("VOLTARINE_PROGRAM")] + args, env=run_env, timeout=300, check=False)
        if done.returncode != 0:
            print(f"   the backfill ended with status {done.returncode}")
            return 1
    print(f"   files in the ledger: {pg.query('SELECT count(*) FROM voltarine_ingested', DATABASE)};"
          f" iris.freq rows: {pg.query('SELECT count(*) FROM iris.freq', DATABASE)}")
    return 0


def http_get(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as reply:
        return reply.read().decode().strip()


def next_steps(pg):
    """What to try next, with the values of this machine's services."""
    say("next steps")
    print(f"""   The demo stopped what it started; the database {DATABASE} and the queue folder stay.
   1. Look at the data with psql (the services' settings are in their env file):
        set -a; . "$(scripts/services envfile)"; set +a
        PGPASSWORD=$VOLTARINE_PG_PASSWORD psql -h {pg.host} -p {pg.port} -U {pg.user} {DATABASE} \\
            -c 'SELECT count(*) FROM iris.freq' -c 'SELECT message_id, flow, stored_at FROM voltarine_ingested'
   2. Start the services and the iris command yourself (scripts/services start; the options as
      printed above), first with --check to see each setting checked, then without.
   3. Connect a subscriber while it runs (every dataset, or only some):
        /usr/bin/python3 -m websockets 'ws://127.0.0.1:<serverport>/?subscriberId=me&messageTypes=FREQ'
      and publish more: scripts/iris-publish publish tests/e2e/iris/FREQ.json
   4. Ask for its health and metrics (with --metricsport PORT):
        curl http://127.0.0.1:<PORT>/healthz ; curl -s http://127.0.0.1:<PORT>/metrics | grep voltarine_
   5. Against the real IRIS: README.md, "Quick start: IRIS"; run scripts/demo again to see
      the same road with the kept database and queue.""")


if __name__ == "__main__":
    sys.exit(main())
