#!/usr/bin/env bash
# The whole program draining a broker backlog, beside the loader alone.
#
#   bench/e2e/run.sh [build-dir] [rounds] [messages] [subscribers] [-- driver options]
#
# Builds voltarine_loopback, voltarine_stomp_send and loading_bench, starts
# the local services if they are not running (they are shared: never stopped
# here), then runs bench/e2e/e2e_bench.py: per round, the loader alone
# (bench/loading's loading_bench), then the program draining a backlog of
# MESSAGES typical BMRS messages without subscribers, then the same with
# SUBSCRIBERS WebSocket subscribers connected (resident memory read from
# /proc). Prints every run, then medians and ratios, and the load average
# before and after (the machine is shared; figures taken under load are
# noisy). Defaults: build, 5 rounds, 10000 messages, 100 subscribers. The
# whole run is bounded by VOLTARINE_E2E_BENCH_TIMEOUT seconds (default 3600).
# Options after "--" go to the driver (see bench/e2e/e2e_bench.py --help), e.g.
#   bench/e2e/run.sh build 1 3000 0 -- --probe 'perf record -g -p {pid} -o p.data -- sleep 5'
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
subscribers=${positional[3]:-100}

export CCACHE_BASEDIR=$root
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target voltarine_loopback voltarine_stomp_send loading_bench >/dev/null

"$root/scripts/services" start postgres activemq >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a

# VOLTARINE_PROGRAM, when set, names another build of the program to drive
# (to compare two versions side by side, alternating runs).
export VOLTARINE_PROGRAM=${VOLTARINE_PROGRAM:-$build/src/app/voltarine_loopback}
VOLTARINE_STOMP_SEND=$(find "$build/tests/bmrs" -name voltarine_stomp_send -type f -perm -u+x | head -n 1)
export VOLTARINE_STOMP_SEND
loading_bench=$build/bench/loading/loading_bench

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout --signal=TERM --kill-after=60 "${VOLTARINE_E2E_BENCH_TIMEOUT:-3600}" \
  /usr/bin/python3 "$root/bench/e2e/e2e_bench.py" --rounds "$rounds" --messages "$messages" \
  --subscribers "$subscribers" --loading-bench "$loading_bench" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
