#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the metalog: install -U -M META -t DEST with 5,000 files of 4 KiB
# against the same run without -U -M, in paired runs (bench/paired_launcher.c
# runs both once per round, alternating their order; before every run the
# destination and the metalog are removed and the file system synced, so
# that no writeback of an earlier run falls into a timed one). Goal: the
# median of the per-round ratios at most 1.05x. For information, in pairs of
# their own, the same with --digest=sha256 (every file read back and
# hashed).
# Prints the rounds, the median times, and the spread of the per-round
# ratios (quartiles and extremes).
#
# Usage: bench/metalog_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install
#   WORK_BASE  where the files go (default /tmp); a new directory is made
#              there and removed at the end
# Environment: ROUNDS (default 30), ROUNDS_DIGEST (default 10);
# METALOG_BENCH_STRICT=1 makes a missed
# goal end the script with status 1.
# Needs cc (with a static C library) and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
base=${2:-/tmp}
install_program=$build/bin/install
for tool in cc python3; do
  command -v "$tool" >/dev/null || { echo "metalog_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$install_program" ] || { echo "metalog_bench: missing $install_program: build first" >&2; exit 1; }

work=$(mktemp -d "$base/metalog-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cd "$work"
export LC_ALL=C.UTF-8
cc -static -O2 -o launcher "$here/paired_launcher.c"

echo "== metalog benchmark: $install_program, files in $work ($(df -PT . | awk 'NR == 2 { print $2 }'))"
echo "   kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir many5k
python3 - many5k 5000 <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
seed = os.urandom(4096)
for i in range(n):
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(seed)
PY
sync
printf '#!/bin/sh\nrm -rf dest meta && mkdir dest && sync\n' > prepare
chmod +x prepare

command_file() {  # command_file FILE NAME PROGRAM ARGS...
  local file=$1
  shift
  printf '%s\0' "$@" > "$file"
}
command_file c.plain plain "$install_program" -t dest many5k/*
command_file c.metalog metalog "$install_program" -U -M meta -t dest many5k/*
command_file c.digest digest "$install_program" -U -M meta --digest=sha256 -t dest many5k/*
rounds=${ROUNDS:-30}
digest_rounds=${ROUNDS_DIGEST:-10}
echo "   $rounds rounds of plain and -U -M, $digest_rounds of plain and -U -M --digest=sha256"
./launcher "$rounds" ./prepare c.plain c.metalog > results.metalog
./launcher "$digest_rounds" ./prepare c.plain c.digest > results.digest

# One last run, checked: one line per file.
./prepare
"$install_program" -U -M meta -t dest many5k/*
[ "$(wc -l < meta)" = 5000 ] || { echo "metalog_bench: the metalog has $(wc -l < meta) lines" >&2; exit 1; }

python3 - "$rounds" "$digest_rounds" <<'PY'
import collections, statistics, sys
def load(case):
    runs = collections.defaultdict(dict)
    for line in open("results." + case):
        r, name, ns, kib = line.split()
        runs[name][int(r)] = int(ns)
    return runs
ms = lambda runs, name: statistics.median(runs[name].values()) / 1e6
print()
print("%-28s %5s %10s %10s %8s %15s %15s"
      % ("case", "pairs", "plain", "case", "ratio", "quartiles", "extremes"))
missed = 0
for case, label, goal, rounds in (("metalog", "-U -M meta", 1.05, sys.argv[1]),
                                  ("digest", "-U -M meta --digest=sha256", None, sys.argv[2])):
    runs = load(case)
    ratios = sorted(runs[case][r] / runs["plain"][r] for r in runs["plain"])
    q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
    m = statistics.median(ratios)
    verdict = "" if goal is None else ("goal <= %.2fx: %s" % (goal, "ok" if m <= goal else "OVER"))
    missed += goal is not None and m > goal
    print("%-28s %5s %7.1f ms %7.1f ms %7.3fx %7.3f-%.3fx %7.3f-%.3fx  %s"
          % (label, rounds, ms(runs, "plain"), ms(runs, case), m, q[0], q[2], ratios[0],
             ratios[-1], verdict))
print()
print("times: medians; ratio: median of the per-round ratios against plain install -t")
open("missed", "w").write(str(missed))
PY
if [ "${METALOG_BENCH_STRICT:-0}" = 1 ] && [ "$(cat missed)" -gt 0 ]; then exit 1; fi
exit 0
