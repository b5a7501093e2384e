#!/usr/bin/env bash
# Times the built install against the floor program (bench/floor_install.c,
# the least any file-installing program must do) from exec to exit:
#   one 4 KiB file            goal: install at most 1.3x the floor
#   5,000 files of 4 KiB       goal: at most 1.5x the floor
#   50,000 files of 4 KiB      goal: per-file cost at most 1.2x that at 5,000
# Usage: bench/install_bench.sh [BUILD_DIR] [WORK_DIR]
# Needs hyperfine and python3. WORK_DIR (default: a new directory under /tmp)
# should be on the file system of interest; it is removed afterwards.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
install_program=$build/bin/install
floor=$build/bench/floor_install
floor_libs=$build/bench/floor_install_libs
for tool in hyperfine python3; do
  command -v "$tool" >/dev/null || { echo "install_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$install_program" ] && [ -x "$floor" ] && [ -x "$floor_libs" ] || { echo "install_bench: build $build first" >&2; exit 1; }

work=${2:-$(mktemp -d /tmp/marl-install-bench-XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=C

make_sources() {  # make_sources DIR COUNT
  mkdir -p "$1"
  head -c 4096 /dev/urandom > "$1/seed"
  python3 - "$1" "$2" <<'PY'
import sys, os
d, n = sys.argv[1], int(sys.argv[2])
seed = open(os.path.join(d, "seed"), "rb").read()
for i in range(n):
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(seed)
os.remove(os.path.join(d, "seed"))
PY
}
make_sources one 1
make_sources many5k 5000
make_sources many50k 50000
printf '#!/bin/sh\nrm -rf "%s/dest" && mkdir "%s/dest"\n' "$work" "$work" > prepare.sh
chmod +x prepare.sh

results=$work/results
mkdir "$results"
bench() {  # bench NAME RUNS [-N] SOURCES...  (-N: no shell, for the short runs)
  local name=$1 runs=$2
  shift 2
  local shell_option=()
  if [ "$1" = -N ]; then shell_option=(-N); shift; fi
  hyperfine "${shell_option[@]}" --style basic -w 3 -r "$runs" --prepare "$work/prepare.sh" \
    --export-json "$results/$name.json" \
    -n "install $name" "$install_program -t dest $*" \
    -n "floor $name" "$floor $* dest" \
    -n "floor+libs $name" "$floor_libs $* dest"
}
bench one 500 -N one/f000000
bench 5k 20 'many5k/*'
bench 50k 5 'many50k/*'

python3 - "$results" <<'PY'
import json, os, statistics, sys
results = sys.argv[1]
def medians(name):
    data = json.load(open(os.path.join(results, name + ".json")))["results"]
    return [statistics.median(r["times"]) for r in data]
one = medians("one"); k5 = medians("5k"); k50 = medians("50k")
def line(label, value, goal):
    verdict = "ok" if value <= goal else "OVER"
    print("%-44s %6.2fx  (goal <= %.1fx) %s" % (label, value, goal, verdict))
print()
print("medians: one file install %.3f ms, floor %.3f ms" % (one[0] * 1e3, one[1] * 1e3))
print("         5,000 files install %.1f ms, floor %.1f ms" % (k5[0] * 1e3, k5[1] * 1e3))
print("         50,000 files install %.1f ms, floor %.1f ms" % (k50[0] * 1e3, k50[1] * 1e3))
line("one 4 KiB file, install / floor", one[0] / one[1], 1.3)
print("  (floor linked with libselinux and libacl: %.3f ms; install over it: %.2fx)"
      % (one[2] * 1e3, one[0] / one[2]))
line("5,000 files, install / floor", k5[0] / k5[1], 1.5)
scale = (k50[0] / 50000) / (k5[0] / 5000)
floor_scale = (k50[1] / 50000) / (k5[1] / 5000)
line("per file at 50,000 / per file at 5,000", scale, 1.2)
print("  (the floor's own per-file ratio: %.2fx, the file system's share; install's"
      " ratio over it: %.2fx)" % (floor_scale, scale / floor_scale))
PY
