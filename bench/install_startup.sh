#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The start-up of a one-file install (most `make install` steps install one
# to a few files): one 4 KiB file, installed by `install -t dest FILE` and by
# `install FILE dest/FILE`, against bench/floor_install_nolocale (the same
# work in plain C without selecting the locale, which install does only when
# it prints) and bench/floor_install (with the locale). The launcher
# (bench/paired_launcher.c) runs the four commands once per round, round
# after round in alternating order, and takes each run's wall time and peak
# resident set (ru_maxrss from wait4), so both are measured interleaved.
# Then strace counts every system call of one run of each (execve included).
# Goals (ratio: the median of the per-round install/floor ratios):
#   time, against the floor without locale     at most 1.08x
#   system calls                               at most 50
#   peak RSS (median of the rounds)            at most 1.35 MiB (1382 KiB)
#
# Usage: bench/install_startup.sh [BUILD_DIR]
#   BUILD_DIR  default build; needs bin/install and bench/floor_install*
# Environment: ROUNDS (default 1000, at least 9); LC_ALL for the runs
# (default C.UTF-8); INSTALL_STARTUP_STRICT=1 makes a missed goal end the
# script with status 1. Needs cc (with a static C library) and python3;
# strace for the system-call counts (left out without it).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
rounds=${ROUNDS:-1000}
[ "$rounds" -ge 9 ] || { echo "install_startup: ROUNDS must be at least 9" >&2; exit 2; }
install_program=$build/bin/install
floor=$build/bench/floor_install
floor_nolocale=$build/bench/floor_install_nolocale
for program in "$install_program" "$floor" "$floor_nolocale"; do
  [ -x "$program" ] || { echo "install_startup: missing $program: build $build first" >&2; exit 1; }
done
for tool in cc python3; do
  command -v "$tool" >/dev/null || { echo "install_startup: $tool is needed" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'cd /; rm -rf "$work"' EXIT
cd "$work"
export LC_ALL=${LC_ALL:-C.UTF-8}
cc -static -O2 -o launcher "$here/paired_launcher.c"
head -c 4096 /dev/urandom > f
printf '#!/bin/sh\nrm -rf dest && mkdir dest\n' > prepare
chmod +x prepare
command_file() {  # command_file FILE NAME PROGRAM ARGS...
  local file=$1
  shift
  printf '%s\0' "$@" > "$file"
}
command_file c.t install-t "$install_program" -t dest f
command_file c.1 install-1 "$install_program" f dest/f
command_file c.nolocale floor-nolocale "$floor_nolocale" f dest
command_file c.floor floor "$floor" f dest

echo "== one-file start-up: $install_program, LC_ALL=$LC_ALL, $rounds rounds"
echo "   kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
./launcher "$rounds" ./prepare c.t c.1 c.nolocale c.floor > runs

calls() {  # calls PROGRAM ARGS...: the system calls of one run
  ./prepare
  strace -f -qq -o trace "$@" >/dev/null
  grep -vc '^[0-9]* *+++ exited' trace
}
: > counts
if command -v strace >/dev/null; then
  {
    echo "install-t $(calls "$install_program" -t dest f)"
    echo "install-1 $(calls "$install_program" f dest/f)"
    echo "floor-nolocale $(calls "$floor_nolocale" f dest)"
    echo "floor $(calls "$floor" f dest)"
  } > counts
else
  echo "   (strace is missing: no system-call counts)"
fi

python3 - runs counts <<'PY'
import collections, statistics, sys
runs = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    r, name, ns, kib = line.split()
    runs[name][int(r)] = (int(ns), int(kib))
counts = dict(line.split() for line in open(sys.argv[2]))
missed = 0
def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return "%.2f-%.2f" % (q[0], q[2])
print("%-10s %10s %9s %11s %10s %11s %6s" % ("program", "time", "vs floor", "spread",
                                             "peak KiB", "peak spread", "calls"))
for name in ("install-t", "install-1", "floor-nolocale", "floor"):
    times = [v[0] for v in runs[name].values()]
    peaks = [v[1] for v in runs[name].values()]
    ratios = [runs[name][r][0] / runs["floor-nolocale"][r][0] for r in runs[name]]
    print("%-10s %7.3f ms %8.3fx %11s %10d %11s %6s" % (
        name[:10], statistics.median(times) / 1e6, statistics.median(ratios), quartiles(ratios),
        statistics.median(peaks), "%d-%d" % tuple(statistics.quantiles(peaks, n=4)[0::2]),
        counts.get(name, "-")))
    if name.startswith("install"):
        verdicts = []
        ratio = statistics.median(ratios)
        verdicts.append("time %.3fx %s 1.08x" % (ratio, "<=" if ratio <= 1.08 else "OVER"))
        missed += ratio > 1.08
        peak = statistics.median(peaks)
        verdicts.append("peak %d KiB %s 1382" % (peak, "<=" if peak <= 1382 else "OVER"))
        missed += peak > 1382
        if name in counts:
            verdicts.append("calls %s %s 50" % (counts[name], "<=" if int(counts[name]) <= 50 else "OVER"))
            missed += int(counts[name]) > 50
        print("           " + "; ".join(verdicts))
print("time and peak: medians of the rounds; vs floor: median of the per-round ratios to")
print("floor-nolocale; spread: their quartiles; calls: every system call of one run (strace -f)")
print("%d goal(s) missed" % missed if missed else "all goals met")
open("missed", "w").write(str(missed))
PY
if [ "${INSTALL_STARTUP_STRICT:-0}" = 1 ] && [ "$(cat missed)" -gt 0 ]; then exit 1; fi
exit 0
