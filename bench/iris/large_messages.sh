#!/usr/bin/env bash
# Peak memory of the iris command taking large messages, one alone and
# several back to back (bench/iris/large_messages.py).
#
#   bench/iris/large_messages.sh [build-dir] [-- driver options]
#
# Builds the program with the real 64 MiB body limit (voltarine), starts the
# local PostgreSQL and IRIS stand-in if they are not running, and runs the
# driver against them.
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
cmake --build "$build" -j2 --target voltarine >/dev/null

"$root/scripts/services" start postgres iris >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a
export VOLTARINE_PROGRAM=$build/src/app/voltarine
/usr/bin/python3 "$root/bench/iris/large_messages.py" "$@"
