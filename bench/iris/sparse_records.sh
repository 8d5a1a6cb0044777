#!/usr/bin/env bash
# Peak memory and drain rate of the iris command taking sparse records
# (bench/iris/sparse_records.py), for one build or several side by side.
#
#   bench/iris/sparse_records.sh [build-dir] [-- driver options]
#
# Builds the loopback program, starts the local PostgreSQL and IRIS stand-in
# if they are not running (shared: never stopped here), and runs the driver
# against them, e.g. an earlier build beside this one:
#   bench/iris/sparse_records.sh build -- --program before=/tmp/old/build/src/app/voltarine_loopback \
#     --program after=build/src/app/voltarine_loopback --messages 20000 --rounds 3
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
cmake --build "$build" -j2 --target voltarine_loopback >/dev/null

"$root/scripts/services" start postgres iris >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a
export VOLTARINE_PROGRAM=$build/src/app/voltarine_loopback
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 "$root/bench/iris/sparse_records.py" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
