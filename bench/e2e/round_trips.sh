#!/usr/bin/env bash
# What one message's database round trips cost on this machine, and what
# libpq's pipeline mode would save: pgbench runs the loader's transaction of
# one message (BEGIN, ROWS prepared single-row upserts, COMMIT) against the
# flow tables, once waiting for every statement's reply (as the loader does)
# and once sent as one pipeline (\startpipeline ... \endpipeline: the same
# statements and transaction, one wait). Alternates the two ROUNDS times for
# SECONDS each, for a narrow flow (FREQ) and a typical one (PN); prints the
# medians of messages/s and rows/s and their ratio.
#
#   bench/e2e/round_trips.sh [build-dir] [rows] [rounds] [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
rows=${2:-12}
rounds=${3:-5}
seconds=${4:-3}

export CCACHE_BASEDIR=$root
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j2 --target loading_bench >/dev/null
"$root/scripts/services" start postgres >/dev/null
set -a
# shellcheck disable=SC1090
. "$("$root/scripts/services" envfile)"
set +a
. "$root/bench/loading/bench_db.sh" "$build/bench/loading/loading_bench" e2ebench_rt_$$

# The loader's statements (the catalogue's upsert) with the values of one row.
meta='"CreatedAt", "UpdatedAt", "MessageType", "PubTs", "MessageId", "subject"'
upd='"UpdatedAt" = EXCLUDED."UpdatedAt", "MessageType" = EXCLUDED."MessageType", "PubTs" = EXCLUDED."PubTs", "MessageId" = EXCLUDED."MessageId", "subject" = EXCLUDED."subject"'
declare -A insert
insert[FREQ]="INSERT INTO \"FREQ\" ($meta, \"TS\", \"SF\") VALUES (now(), now(), 'FREQ', '2021-06-17 11:15:30 GMT', 'ID-bench-1', 'BMRA.SYSTEM.FREQ', '2021-06-17 11:14:00 GMT', 49.98) ON CONFLICT (\"id\") DO UPDATE SET $upd, \"TS\" = EXCLUDED.\"TS\", \"SF\" = EXCLUDED.\"SF\";"
insert[PN]="INSERT INTO \"PN\" ($meta, \"SD\", \"SP\", \"NP\", \"TS\", \"VP\") VALUES (now(), now(), 'PN', '2021-06-17 11:12:02 GMT', 'ID-bench-1', 'BMRA.BM.T_DRAXX-1.PN', '2021-06-17 00:00:00 GMT', 23, 1, '2021-06-17 11:00:00 GMT', -48.6) ON CONFLICT (\"id\") DO UPDATE SET $upd, \"SD\" = EXCLUDED.\"SD\", \"SP\" = EXCLUDED.\"SP\", \"NP\" = EXCLUDED.\"NP\", \"TS\" = EXCLUDED.\"TS\", \"VP\" = EXCLUDED.\"VP\";"

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
tps() { "$pgbench" -n -M prepared -c 1 -j 1 -T "$seconds" -f "$1" -d "$VOLTARINE_BENCH_DB" 2>/dev/null | awk '/^tps/ {print $3; exit}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-5s %5s %16s %16s %8s\n' flow rows "one wait/stmt" "one pipeline" ratio
for flow in FREQ PN; do
  { echo 'BEGIN;'; for _ in $(seq "$rows"); do echo "${insert[$flow]}"; done; echo 'END;'; } > "$work/plain.sql"
  { printf '%s\n' '\startpipeline'; cat "$work/plain.sql"; printf '%s\n' '\endpipeline'; } > "$work/pipeline.sql"
  : > "$work/plain"; : > "$work/pipeline"
  for _ in $(seq "$rounds"); do
    tps "$work/plain.sql" >> "$work/plain"
    tps "$work/pipeline.sql" >> "$work/pipeline"
  done
  p=$(median < "$work/plain"); q=$(median < "$work/pipeline")
  printf '%-5s %5s %16s %16s %8s\n' "$flow" "$rows" \
    "$(awk -v t="$p" -v r="$rows" 'BEGIN {printf "%.0f msg/s %.0f rows/s", t, t * r}')" \
    "$(awk -v t="$q" -v r="$rows" 'BEGIN {printf "%.0f msg/s %.0f rows/s", t, t * r}')" \
    "$(awk -v p="$p" -v q="$q" 'BEGIN {printf "%.2f", q / p}')"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
