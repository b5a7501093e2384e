#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times --complete-metalog on a stage of 5,000 entries (100 directories,
# 4,500 files of 4 KiB, 400 symbolic links; the metalog names the files,
# 500 of which then had their mode changed) against `bsdtar -cf` of the same
# stage, in paired runs (bench/paired_launcher.c runs both once per round,
# alternating their order; before every run the metalog is put back as it
# was and the archive removed, untimed). Goal: the median of the per-round
# ratios at most 1.0x. One last completion is checked: a line for every
# directory and link and for every changed file.
#
# Usage: bench/complete_metalog_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install
#   WORK_BASE  where the stage goes (default /tmp); a new directory is made
#              there and removed at the end
# Environment: ROUNDS (default 30); COMPLETE_BENCH_STRICT=1 makes a missed
# goal end the script with status 1.
# Needs cc (with a static C library), python3 and bsdtar.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
base=${2:-/tmp}
install_program=$build/bin/install
for tool in cc python3 bsdtar; do
  command -v "$tool" >/dev/null || { echo "complete_metalog_bench: $tool is needed" >&2; exit 1; }
done
[ -x "$install_program" ] || { echo "complete_metalog_bench: missing $install_program: build first" >&2; exit 1; }

work=$(mktemp -d "$base/complete-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cd "$work"
export LC_ALL=C.UTF-8
cc -static -O2 -o launcher "$here/paired_launcher.c"

echo "== --complete-metalog benchmark: $install_program, stage in $work ($(df -PT . | awk 'NR == 2 { print $2 }'))"
echo "   kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - stage meta.orig <<'PY'
import os, sys
stage, meta = sys.argv[1], sys.argv[2]
seed = os.urandom(4096)
lines = []
for d in range(100):
    directory = os.path.join(stage, "usr/lib/d%03d" % d)
    os.makedirs(directory)
    for f in range(45):
        name = os.path.join(directory, "f%02d" % f)
        with open(name, "wb") as out:
            out.write(seed)
        os.chmod(name, 0o755)
        lines.append("./usr/lib/d%03d/f%02d type=file uname=root gname=root mode=0755 size=4096\n" % (d, f))
        if f % 10 == 0:
            os.chmod(name, 0o644)
    for l in range(4):
        os.symlink("f%02d" % l, os.path.join(directory, "l%d" % l))
open(meta, "w").writelines(lines)
PY
entries=$(cd stage && find . -mindepth 1 | wc -l)
sync
printf '#!/bin/sh\ncp meta.orig meta && rm -f pkg.tar\n' > prepare
chmod +x prepare
printf '%s\0' complete "$install_program" --complete-metalog -U -M meta --destdir=stage > c.complete
printf '%s\0' bsdtar "$(command -v bsdtar)" -cf pkg.tar -C stage . > c.bsdtar
rounds=${ROUNDS:-30}
echo "   $entries entries below the stage (the parents usr and usr/lib included), $rounds rounds"
./launcher "$rounds" ./prepare c.bsdtar c.complete > results

# One last run, checked: 102 directories, 400 links and 500 changed files.
./prepare
"$install_program" --complete-metalog -U -M meta --destdir=stage
added=$(($(wc -l < meta) - $(wc -l < meta.orig)))
[ "$added" = 1002 ] || { echo "complete_metalog_bench: $added lines added, not 1002" >&2; exit 1; }

python3 - "$rounds" <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(dict)
for line in open("results"):
    r, name, ns, kib = line.split()
    runs[name][int(r)] = int(ns)
ratios = sorted(runs["complete"][r] / runs["bsdtar"][r] for r in runs["bsdtar"])
q = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else ratios * 3
m = statistics.median(ratios)
ms = lambda name: statistics.median(runs[name].values()) / 1e6
goal = 1.0
print()
print("%-22s %5s %12s %10s %8s %15s %15s" % ("case", "pairs", "bsdtar -cf", "complete", "ratio", "quartiles", "extremes"))
print("%-22s %5s %9.1f ms %7.1f ms %7.3fx %7.3f-%.3fx %7.3f-%.3fx  goal <= %.2fx: %s"
      % ("--complete-metalog", sys.argv[1], ms("bsdtar"), ms("complete"), m, q[0], q[2], ratios[0], ratios[-1],
         goal, "ok" if m <= goal else "OVER"))
print()
print("times: medians; ratio: median of the per-round ratios against bsdtar -cf of the stage")
open("missed", "w").write(str(int(m > goal)))
PY
if [ "${COMPLETE_BENCH_STRICT:-0}" = 1 ] && [ "$(cat missed)" -gt 0 ]; then exit 1; fi
exit 0
