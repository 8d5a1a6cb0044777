#!/usr/bin/env bash
# The fault campaign: the whole program against the local broker and its own
# PostgreSQL cluster, while it is killed, stopped, and its broker and database
# go away. See bench/chaos/campaign.py and docs/reliability.md.
#
#   bench/chaos/run.sh [build-dir] [-- campaign options]
#
# Builds voltarine_loopback and voltarine_stomp_send, starts the local services
# if they are not running (PostgreSQL, and the source's broker: ActiveMQ, or
# the IRIS stand-in with --source iris, and the IRIS Archive stand-in with
# --archive; the campaign restarts the broker, so run it
# where no one else uses that broker: in a network namespace of your own with
# VOLTARINE_SERVICES_DIR of your own), then runs bench/chaos/campaign.py, e.g.
#   bench/chaos/run.sh build -- --messages 2000 --faults 20 --seed 7
#   bench/chaos/run.sh build -- --source iris --messages 2000 --faults 20 --seed 1
#   bench/chaos/run.sh build -- --source iris --archive --messages 2000 --faults 10 --seed 1
# The campaign stops by itself within its --time-bound; `timeout` here is only
# a backstop, VOLTARINE_CHAOS_TIMEOUT seconds (default 7200).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The tests' and benchmarks' Python package (tests/support/voltarine_testing) and
# the stand-in's client (scripts/lib/iris_local).
export PYTHONPATH="$root/tests/support:$root/scripts/lib${PYTHONPATH:+:$PYTHONPATH}"
positional=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do positional+=("$1"); shift; done
[ $# -gt 0 ] && shift  # the "--"
build=$(realpath -m "${positional[0]:-$root/build}")

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target voltarine_loopback voltarine_stomp_send >/dev/null

broker=activemq
archive=
previous=
for arg in "$@"; do
  if [ "$arg" = "--source=iris" ] || { [ "$previous" = "--source" ] && [ "$arg" = "iris" ]; }; then
    broker=iris
  fi
  [ "$arg" = "--archive" ] && archive=archive
  previous=$arg
done
"$root/scripts/services" start postgres "$broker" $archive >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a

export VOLTARINE_PROGRAM=${VOLTARINE_PROGRAM:-$build/src/app/voltarine_loopback}
VOLTARINE_STOMP_SEND=$(find "$build/tests/bmrs" -name voltarine_stomp_send -type f -perm -u+x | head -n 1)
export VOLTARINE_STOMP_SEND

timeout --signal=TERM --kill-after=60 "${VOLTARINE_CHAOS_TIMEOUT:-7200}" \
  /usr/bin/python3 "$root/bench/chaos/campaign.py" "$@"
