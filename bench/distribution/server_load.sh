#!/bin/sh
# Load test of the message server: 10,000 idle subscribers (memory, disk
# reads, CPU) and the delivery latency to 1,000 subscribers of FREQ.
# Usage: bench/distribution/server_load.sh [build folder]   (from the source root)
# Settings through the environment: IDLE, IDLE_SECONDS, LATENCY, MESSAGES,
# GAP_MS, INTERVAL_MS (see server_load.js).
set -eu
build=${1:-build}
here=$(dirname "$0")
# One descriptor per connection on each side, plus LevelDB's files.
ulimit -n "$(ulimit -Hn)"
NODE_PATH=/usr/share/nodejs exec timeout 600 /usr/bin/node "$here/server_load.js" \
  "$build/bench/distribution/distribution_server_bench"
