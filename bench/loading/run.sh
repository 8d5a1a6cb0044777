#!/usr/bin/env bash
# The loader beside pgbench on the local PostgreSQL server, in one run.
#
#   bench/loading/run.sh [build-dir] [rounds] [seconds]
#
# For messages of 1, 5 and 20 FREQ rows, alternates the loader
# (SaveMessageToDb: one transaction per message, one prepared single-row
# upsert per row, sent as one pipeline) with pgbench running the same upserts
# (-M prepared, one transaction per message), once waiting for each statement
# and once as one pipeline (\startpipeline ... \endpipeline), and prints the
# medians of rows/s and the loader's ratio to each.
# Then times CreateAllRawTables against the complete database (median of 7).
# Prints the load average before and after: the machine is shared, and figures
# taken under load are noisy. Needs the services' environment (scripts/services start postgres, then
# set -a; . $(scripts/services envfile); set +a).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
rounds=${2:-5}
seconds=${3:-3}
bench=$build/bench/loading/loading_bench
: "${VOLTARINE_PG_HOST:?start the services and load their envfile}"

. "$root/bench/loading/bench_db.sh" "$bench" voltarine_bench_$$

# pgbench's message: the loader's statement with the values of one FREQ row.
insert='INSERT INTO "FREQ" ("CreatedAt", "UpdatedAt", "MessageType", "PubTs", "MessageId", "subject", "TS", "SF") VALUES (now(), now(), '"'FREQ'"', '"'2021-06-15 14:30:00 GMT'"', '"'msg-1'"', '"'BMRS.FREQ'"', '"'2021-06-15 14:30:15 GMT'"', 49.98) ON CONFLICT ("id") DO UPDATE SET "UpdatedAt" = EXCLUDED."UpdatedAt", "MessageType" = EXCLUDED."MessageType", "PubTs" = EXCLUDED."PubTs", "MessageId" = EXCLUDED."MessageId", "subject" = EXCLUDED."subject", "TS" = EXCLUDED."TS", "SF" = EXCLUDED."SF";'

median() { sort -g | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
pgbench_rows() {  # script rows -> rows/s
  local tps
  tps=$("$pgbench" -n -M prepared -c 1 -j 1 -T "$seconds" -f "$1" -d "$VOLTARINE_BENCH_DB" 2>/dev/null |
        awk '/^tps/ {print $3; exit}')
  awk -v t="$tps" -v r="$2" 'BEGIN {printf "%.1f\n", t * r}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

printf '%-6s %14s %16s %16s %10s %10s\n' rows "loader rows/s" "pgbench wait/stmt" "pgbench pipeline" "vs wait" "vs pipeline"
for rows in 1 5 20; do
  script=$work/msg$rows.sql
  { echo 'BEGIN;'; for _ in $(seq "$rows"); do echo "$insert"; done; echo 'END;'; } > "$script"
  { printf '%s\n' '\startpipeline'; cat "$script"; printf '%s\n' '\endpipeline'; } > "$work/pipe$rows.sql"
  : > "$work/loader$rows"; : > "$work/pgbench$rows"; : > "$work/pipe$rows"
  for _ in $(seq "$rounds"); do
    # Slow statements are logged on standard output too: keep the result line.
    "$bench" save "$rows" "$seconds" | awk '/^result / {print $2}' >> "$work/loader$rows"
    pgbench_rows "$script" "$rows" >> "$work/pgbench$rows"
    pgbench_rows "$work/pipe$rows.sql" "$rows" >> "$work/pipe$rows"
  done
  l=$(median < "$work/loader$rows"); p=$(median < "$work/pgbench$rows"); q=$(median < "$work/pipe$rows")
  printf '%-6s %14s %16s %16s %10s %10s\n' "$rows" "$l" "$p" "$q" "$(ratio "$l" "$p")" "$(ratio "$l" "$q")"
done

echo "CreateAllRawTables on a complete database (59 tables), median of 7: $("$bench" startup 7 | awk '/^result / {print $2}') ms"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
