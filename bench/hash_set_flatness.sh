#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# bench/hash_set_flatness.sh BUILD_DIR [REPETITIONS]
# Runs hash_set_bench with repetitions and prints, per benchmark, the median
# nanoseconds per operation at each size and the ratio of the largest to the
# smallest median; then, per run of the set, the ratio of its median to that
# of std::unordered_set with the same keys at each size, and (information
# only) to that of std::unordered_set holding pointers to the keys, as the
# set does. Exits 1 when an
# "ordered" flatness ratio exceeds 1.5 or a ratio to std::unordered_set
# exceeds 1.2.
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
flatness_goal = 1.5
reference_goal = 1.2
runs = json.load(open(sys.argv[1]))["benchmarks"]
medians = defaultdict(dict)
for run in runs:
    if run.get("aggregate_name") != "median":
        continue
    name, size = run["run_name"].rsplit("/", 1)
    medians[name][int(size)] = run["ns_per_op"] * 1e9  # the counter is in seconds
failed = False
print("Median ns per operation, and largest / smallest across the sizes:")
for name, by_size in medians.items():
    sizes = sorted(by_size)
    ratio = max(by_size.values()) / min(by_size.values())
    figures = "  ".join(f"{s}: {by_size[s]:.1f}" for s in sizes)
    goal = name.startswith("BM_hash_set_") and name.endswith("_ordered")
    verdict = (("ok" if ratio <= flatness_goal else f"OVER {flatness_goal}") if goal
               else "(information)")
    failed |= goal and ratio > flatness_goal
    print(f"{name:46} {figures}  ratio {ratio:.2f} {verdict}")

def ratios(reference_prefix, title, goal):
    """Prints the set's medians over the reference's at each size; true when
    one exceeds goal (None: information only)."""
    over_goal = False
    print(title)
    for name, by_size in medians.items():
        if not name.startswith("BM_hash_set_"):
            continue
        reference_name = name.replace("BM_hash_set_", reference_prefix)
        reference = medians.get(reference_name, {})
        cells = []
        for size in sorted(by_size):
            if size not in reference:
                continue
            ratio = by_size[size] / reference[size]
            over = goal is not None and ratio > goal
            over_goal |= over
            cells.append(f"{size}: {ratio:.2f}{' OVER' if over else ''}")
        print(f"{name[len('BM_hash_set_'):]:20} " + "  ".join(cells))
    return over_goal
print()
failed |= ratios("BM_unordered_set_",
                 f"hash_set / std::unordered_set at each size (goal: at most {reference_goal}):",
                 reference_goal)
print()
ratios("BM_unordered_set_of_pointers_",
       "hash_set / std::unordered_set of pointers to the keys (information):", None)
sys.exit(1 if failed else 0)
PY
