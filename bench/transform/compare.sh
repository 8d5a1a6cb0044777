#!/bin/sh
# Two builds of transform_bench side by side: BM_AllFlowsSideBySide of each,
# alternating run by run, and the medians of their ratios to expat alone
# (each run's ratios come from the same thread's CPU clock, pass by pass).
#
#   bench/transform/compare.sh OLD_BENCH NEW_BENCH [pairs, 9 by default]
set -eu
old=$1 new=$2 pairs=${3:-9}
out=$(mktemp -d /tmp/transform-compare.XXXXXX)
for i in $(seq "$pairs"); do
  for side in old new; do
    eval bench=\$$side
    "$bench" --benchmark_filter=AllFlowsSideBySide --benchmark_min_time=1 \
      --benchmark_format=json 2>/dev/null >"$out/$side-$i.json"
  done
done
python3 - "$out" "$pairs" <<'PY'
import json, statistics, sys
out, pairs = sys.argv[1], int(sys.argv[2])
def runs(side):
    return [json.load(open(f"{out}/{side}-{i}.json"))["benchmarks"][0] for i in range(1, pairs + 1)]
for side in ("old", "new"):
    r = runs(side)
    med = lambda k: statistics.median(x[k] for x in r)
    print(f"{side}: ratio_rows {med('ratio_rows'):.3f} ratio_rows_json {med('ratio_rows_json'):.3f} "
          f"expat {med('expat_MBps'):.1f} MB/s rows+json {med('rows_json_MBps'):.1f} MB/s  "
          "(rows_json ratios: " + ", ".join("%.3f" % x["ratio_rows_json"] for x in r) + ")")
PY
