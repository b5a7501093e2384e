#!/usr/bin/env bash
# bench/hash_set_flatness.sh BUILD_DIR [REPETITIONS]
# Runs hash_set_bench with repetitions and prints, per benchmark, the median
# nanoseconds per operation at each size and the ratio of the largest to the
# smallest median. Exits 1 when an "ordered" ratio exceeds 1.5.
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [REPETITIONS]}
repetitions=${2:-9}
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$build/bench/hash_set_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$json"
python3 - "$json" <<'PY'
import json, sys
from collections import defaultdict
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = defaultdict(dict)
for run in runs:
    if run.get("aggregate_name") != "median":
        continue
    name, size = run["run_name"].rsplit("/", 1)
    medians[name][int(size)] = run["ns_per_op"] * 1e9  # the counter is in seconds
failed = False
for name, by_size in medians.items():
    sizes = sorted(by_size)
    ratio = max(by_size.values()) / min(by_size.values())
    figures = "  ".join(f"{s}: {by_size[s]:.1f}" for s in sizes)
    goal = name.endswith("_ordered")
    verdict = ("ok" if ratio <= 1.5 else "OVER 1.5") if goal else "(information)"
    failed |= goal and ratio > 1.5
    print(f"{name:32} ns/op  {figures}  ratio {ratio:.2f} {verdict}")
sys.exit(1 if failed else 0)
PY
