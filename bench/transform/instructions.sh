#!/bin/sh
# Instruction counts of the all-flows comparison (BM_AllFlowsSideBySide):
# expat alone, parsing into rows, and parsing plus the rows JSON, counted by
# callgrind over one pass each. Unlike CPU time, the counts do not move with
# the machine's load, so two builds can be compared run against run.
#
#   bench/transform/instructions.sh build/bench/transform/transform_bench [out-file]
set -eu
bench=$1
out=${2:-$(mktemp /tmp/transform-callgrind.XXXXXX)}
valgrind --tool=callgrind --callgrind-out-file="$out" \
  --toggle-collect='*expatPass*' --toggle-collect='*rowsPass*' --toggle-collect='*rowsJsonPass*' \
  "$bench" --benchmark_filter=AllFlows --benchmark_min_time=0.001 >/dev/null 2>&1
callgrind_annotate --inclusive=yes "$out" >"$out.txt" 2>/dev/null
# Inclusive count of the first function whose line matches $1.
count() { grep -E "$1" "$out.txt" | head -1 | awk '{gsub(",", "", $1); print $1}'; }
expat=$(count 'expatPass')
rows=$(count 'rowsPass')
rowsJson=$(count 'rowsJsonPass')
python3 - "$expat" "$rows" "$rowsJson" <<'PY'
import sys
expat, rows, rows_json = map(int, sys.argv[1:])
print(f"expat alone     {expat:>13,}")
print(f"rows            {rows:>13,}  ratio {rows / expat:.3f}")
print(f"rows + JSON     {rows_json:>13,}  ratio {rows_json / expat:.3f}")
PY
echo "profile: $out (callgrind_annotate --inclusive=yes $out)"
