#!/usr/bin/env bash
# The iris command draining a backlog from the local IRIS stand-in, beside
# the loader alone on the same records.
#
#   bench/iris/run.sh [build-dir] [rounds] [messages] [-- driver options]
#
# Builds voltarine_loopback and loading_bench, starts the local PostgreSQL
# and IRIS stand-in if they are not running (they are shared: never stopped
# here), then runs bench/iris/iris_bench.py: per round, the loader alone
# (loading_bench save-iris-files), the program draining a backlog of MESSAGES
# typical IRIS messages published while it was not running, and the loader
# alone again. Prints every run, then medians and ratios, and the load
# average before and after (the machine is shared; figures taken under load
# are noisy). Defaults: build, 5 rounds, 10000 messages. The whole run is
# bounded by VOLTARINE_IRIS_BENCH_TIMEOUT seconds (default 3600). Options
# after "--" go to the driver (bench/iris/iris_bench.py --help).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The tests' and benchmarks' Python package (tests/support/voltarine_testing) and
# the stand-in's client (scripts/lib/iris_local).
export PYTHONPATH="$root/tests/support:$root/scripts/lib${PYTHONPATH:+:$PYTHONPATH}"
positional=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do positional+=("$1"); shift; done
[ $# -gt 0 ] && shift  # the "--"
build=$(realpath -m "${positional[0]:-$root/build}")
rounds=${positional[1]:-5}
messages=${positional[2]:-10000}

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target voltarine_loopback loading_bench >/dev/null

"$root/scripts/services" start postgres iris >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a

export VOLTARINE_PROGRAM=${VOLTARINE_PROGRAM:-$build/src/app/voltarine_loopback}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout --signal=TERM --kill-after=60 "${VOLTARINE_IRIS_BENCH_TIMEOUT:-3600}" \
  /usr/bin/python3 "$root/bench/iris/iris_bench.py" --rounds "$rounds" --messages "$messages" \
  --loading-bench "$build/bench/loading/loading_bench" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
