#!/usr/bin/env bash
# The backfill command storing N files from the local IRIS Archive stand-in,
# beside the loader alone on the same records.
#
#   bench/archive/run.sh [build-dir] [rounds] [files] [-- driver options]
#
# Builds voltarine_loopback, loading_bench and archive_download_bench, installs
# Debian's nginx when it is missing and can be (root, apt-get; nginx serves
# the downloads, the Python stand-in the listings: blob_front.py; without
# nginx everything comes from the stand-in), starts the local PostgreSQL
# and IRIS Archive stand-in if they are not running, then runs
# bench/archive/archive_bench.py: per round, the loader alone (loading_bench
# save-iris-files, one message a file), a backfill of FILES one-record files
# into a fresh database (wall time, files/s, peak resident memory), and the
# loader alone again; then the download side alone (archive_download_bench,
# nothing stored) against the same server. Prints every run, then medians and ratios, and the load
# average before and after. Defaults: build, 3 rounds, 20000 files. The whole
# run is bounded by VOLTARINE_ARCHIVE_BENCH_TIMEOUT seconds (default 3600).
# Options after "--" go to the driver (bench/archive/archive_bench.py --help).
#
# The benchmark empties the archive stand-in it uses: run it against services
# of its own, in a network namespace of its own, not the shared ones:
#
#   ip netns add archbench; ip netns exec archbench ip link set lo up
#   ip netns exec archbench env VOLTARINE_SERVICES_DIR=/tmp/archbench-services \
#     bench/archive/run.sh
#   ip netns exec archbench env VOLTARINE_SERVICES_DIR=/tmp/archbench-services \
#     scripts/services stop; ip netns del archbench
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
# The tests' and benchmarks' Python package and the archive stand-in's client.
export PYTHONPATH="$root/tests/support${PYTHONPATH:+:$PYTHONPATH}"
positional=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do positional+=("$1"); shift; done
[ $# -gt 0 ] && shift  # the "--"
build=$(realpath -m "${positional[0]:-$root/build}")
rounds=${positional[1]:-3}
files=${positional[2]:-20000}

export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target voltarine_loopback loading_bench archive_download_bench >/dev/null
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null 2>&1 ||
    echo "nginx could not be installed: the stand-in serves the downloads" >&2
fi

# The archive's service needs the test CA, which the broker's service makes.
"$root/scripts/services" start postgres activemq archive >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a

export VOLTARINE_PROGRAM=${VOLTARINE_PROGRAM:-$build/src/app/voltarine_loopback}
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout --signal=TERM --kill-after=60 "${VOLTARINE_ARCHIVE_BENCH_TIMEOUT:-3600}" \
  /usr/bin/python3 "$root/bench/archive/archive_bench.py" --rounds "$rounds" --files "$files" \
  --loading-bench "$build/bench/loading/loading_bench" \
  --download-bench "$build/bench/archive/archive_download_bench" "$@"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
