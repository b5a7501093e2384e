#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the built install from exec to exit against floor programs (plain C,
# the C library only, just the system calls the job needs), in paired runs:
# a small static launcher (bench/paired_launcher.c) runs install and its
# floor once per round, round after round, alternating their order, and
# takes the wall time and the peak resident set (ru_maxrss) of every run.
# Cases and goals (ratio: the median of the per-round install/floor ratios):
#   one 4 KiB file                      install at most 1.25x the floor
#   5,000 files of 4 KiB in one call    at most 1.15x
#   50,000 files of 4 KiB in one call   per-file cost at most 1.2x that at 5,000
#   an 8 GiB sparse file, 3 x 1 MiB     at most 1.25x (the floor walks the
#                                       data with SEEK_DATA/SEEK_HOLE)
#   1 GiB, page-cached                  at most 1.05x
#   peak memory of the 1 GiB copy       at most 1.5 MiB (1536 KiB)
#   test -f FILE                        at most 1.10x bench/floor_test_startup
#   --atomic, 5,000 files of 4 KiB      at most 1.15x plain install (same files)
#   --atomic, 1 GiB, page-cached        at most 1.05x plain install
# The floor is bench/floor_install (locale and text domain, the SELinux
# file-system probe, umask, one check of the directory for a default ACL,
# then per file: open and fstat the source, probe the destination, create
# it exclusively 0600, copy in the kernel or walk a sparse source's extents,
# reset the ACL to the mode only if the directory has a default one, fchmod
# 0755 on the descriptor, close).
# Extra lines for information: the floor linked with libselinux and libacl
# (what loading them at start-up costs), the sparse copy against the bare
# bench/floor_sparse_copy, and the peak memory of the one-file case.
# The 5,000-file case also runs bench/floor_install_bare (per file only stat,
# unlink, open, create 0600, one clone attempt in the run, copy_file_range,
# fchmod, close both): install at most 1.05x that floor.
#
# Usage: bench/install_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install, bin/test and bench/floor_*
#   WORK_BASE  where the files go (default /tmp; its file system is the one
#              measured); a new directory is made there and removed at the
#              end; about 3 GiB must be free
# Environment: INSTALL_BENCH_LOCALE (default C.UTF-8); INSTALL_BENCH_ONLY=5k
# runs only the 5,000-file case (against both floors); rounds per case
# ROUNDS_ONE (1000), ROUNDS_5K (20), ROUNDS_50K (5), ROUNDS_SPARSE (200),
# ROUNDS_1G (10), ROUNDS_TEST (2000), ROUNDS_ATOMIC_5K (20), ROUNDS_ATOMIC_1G
# (10); INSTALL_BENCH_STRICT=1 makes a missed
# goal end the script with status 1; INSTALL_BENCH_KEEP=DIR copies the
# launcher's per-run lines (one file per case) into DIR.
# Needs cc (with a static C library), python3, truncate and dd.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
base=${2:-/tmp}
install_program=$build/bin/install
test_program=$build/bin/test
floor=$build/bench/floor_install
floor_libs=$build/bench/floor_install_libs
floor_bare=$build/bench/floor_install_bare
only=${INSTALL_BENCH_ONLY:-}
case "$only" in ''|5k) ;; *) echo "install_bench: INSTALL_BENCH_ONLY is 5k or empty" >&2; exit 2 ;; esac
floor_sparse=$build/bench/floor_sparse_copy
floor_test=$build/bench/floor_test_startup
for tool in cc python3 truncate dd; do
  command -v "$tool" >/dev/null || { echo "install_bench: $tool is needed" >&2; exit 1; }
done
for program in "$install_program" "$test_program" "$floor" "$floor_libs" "$floor_bare" \
               "$floor_sparse" "$floor_test"; do
  [ -x "$program" ] || { echo "install_bench: missing $program: build $build first" >&2; exit 1; }
done

# Sources (1 GiB, 50,000 + 5,000 small files), one 1 GiB destination and room.
need_kib=$((3 * 1024 * 1024))
[ "$only" = 5k ] && need_kib=$((64 * 1024))
mkdir -p "$base"
free_kib=$(df -Pk "$base" | awk 'NR == 2 { print $4 }')
if [ "$free_kib" -lt "$need_kib" ]; then
  echo "install_bench: $base has $((free_kib / 1024)) MiB free, $((need_kib / 1024)) MiB needed" >&2
  exit 1
fi

work=$(mktemp -d "$base/install-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cd "$work"
export LC_ALL=${INSTALL_BENCH_LOCALE:-C.UTF-8}

cc -static -O2 -o launcher "$here/paired_launcher.c"

echo "== install benchmark: $install_program, files in $work ($(df -PT . | awk 'NR == 2 { print $2 }')), LC_ALL=$LC_ALL"
echo "   kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   making the sources"
make_sources() {  # make_sources DIR COUNT: COUNT files of the same 4 KiB
  mkdir -p "$1"
  python3 - "$1" "$2" <<'PY'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
seed = os.urandom(4096)
for i in range(n):
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(seed)
PY
}
make_sources one 1
make_sources many5k 5000
[ "$only" = 5k ] || {
make_sources many50k 50000
truncate -s 8G sparse8
for gib in 1 4 7; do
  head -c 1M /dev/urandom | dd of=sparse8 bs=1M seek=$((gib << 10)) conv=notrunc status=none
done
if [ "$(stat -c %b sparse8)" -gt $((64 << 11)) ]; then
  echo "install_bench: the file system of $base does not keep holes" >&2
  exit 1
fi
head -c 1G /dev/urandom > big
cat big > /dev/null
}
sync  # no writeback of the sources during the runs

printf '#!/bin/sh\nrm -rf dest && mkdir dest\n' > prepare
chmod +x prepare

command_file() {  # command_file FILE NAME PROGRAM ARGS...: the launcher's command
  local file=$1
  shift
  printf '%s\0' "$@" > "$file"
}
results=$work/results
mkdir "$results"
paired() {  # paired CASE ROUNDS PREPARE COMMAND-FILE...
  local name=$1 rounds=$2
  shift 2
  echo "   $name: $rounds rounds"
  ./launcher "$rounds" "$@" > "$results/$name"
}

command_file c.install.5k install "$install_program" -t dest many5k/*
command_file c.floor.5k floor "$floor" many5k/* dest
command_file c.bare.5k bare "$floor_bare" many5k/* dest
if [ "$only" != 5k ]; then
command_file c.install.one install "$install_program" -t dest one/f000000
command_file c.floor.one floor "$floor" one/f000000 dest
command_file c.libs.one floor+libs "$floor_libs" one/f000000 dest
paired one "${ROUNDS_ONE:-1000}" ./prepare c.install.one c.floor.one c.libs.one

paired 5k "${ROUNDS_5K:-20}" ./prepare c.install.5k c.floor.5k c.bare.5k

command_file c.install.50k install "$install_program" -t dest many50k/*
command_file c.floor.50k floor "$floor" many50k/* dest
paired 50k "${ROUNDS_50K:-5}" ./prepare c.install.50k c.floor.50k

command_file c.install.sparse install "$install_program" -t dest sparse8
command_file c.floor.sparse floor "$floor" sparse8 dest
command_file c.bare.sparse bare "$floor_sparse" sparse8 dest/sparse8
paired sparse "${ROUNDS_SPARSE:-200}" ./prepare c.install.sparse c.floor.sparse c.bare.sparse
"$install_program" -t dest sparse8
cmp sparse8 dest/sparse8
echo "   sparse copy identical, $(stat -c %b dest/sparse8) blocks of 512 (source $(stat -c %b sparse8))"

command_file c.install.1g install "$install_program" -t dest big
command_file c.floor.1g floor "$floor" big dest
paired 1g "${ROUNDS_1G:-10}" ./prepare c.install.1g c.floor.1g
"$install_program" -t dest big
cmp big dest/big
echo "   1 GiB copy identical"
rm -rf dest

# --atomic against plain install, paired the same way.
command_file c.atomic.5k atomic "$install_program" --atomic -t dest many5k/*
paired atomic5k "${ROUNDS_ATOMIC_5K:-20}" ./prepare c.install.5k c.atomic.5k
command_file c.atomic.1g atomic "$install_program" --atomic -t dest big
paired atomic1g "${ROUNDS_ATOMIC_1G:-10}" ./prepare c.install.1g c.atomic.1g
"$install_program" --atomic -t dest big
cmp big dest/big
[ -z "$(ls -A dest | grep -v '^big$')" ]
echo "   1 GiB copy with --atomic identical, nothing else left"
rm -rf dest

command_file c.test.f test "$test_program" -f one/f000000
command_file c.floor.f floor "$floor_test" one/f000000
paired test "${ROUNDS_TEST:-2000}" - c.test.f c.floor.f
else
paired 5k "${ROUNDS_5K:-20}" ./prepare c.install.5k c.floor.5k c.bare.5k
fi

echo
python3 - "$results" "$only" <<'PY'
import collections, os, statistics, sys
results, only = sys.argv[1], sys.argv[2]

def load(case):
    """{name: {round: (ns, kib)}} of one case."""
    runs = collections.defaultdict(dict)
    for line in open(os.path.join(results, case)):
        r, name, ns, kib = line.split()
        runs[name][int(r)] = (int(ns), int(kib))
    return runs

def median(runs, name, field=0):
    return statistics.median(v[field] for v in runs[name].values())

def paired(runs, a, b, field=0):
    return statistics.median(runs[a][r][field] / runs[b][r][field] for r in runs[a])

rows, missed = [], 0
def row(case, install, floor, ratio, goal=None, within=None):
    global missed
    verdict = ""
    if within is not None:
        verdict = "ok" if within else "OVER"
        missed += not within
    rows.append((case, install, floor, ratio, goal or "-", verdict))

ms = lambda ns: "%.3f ms" % (ns / 1e6) if ns < 1e7 else "%.1f ms" % (ns / 1e6)
k5 = load("5k")
def five_thousand():
    r = paired(k5, "install", "floor")
    row("5,000 x 4 KiB, one call", ms(median(k5, "install")), ms(median(k5, "floor")), "%.2fx" % r,
        "<= 1.15x", r <= 1.15)
    r = paired(k5, "install", "bare")
    row("  against floor_install_bare", ms(median(k5, "install")), ms(median(k5, "bare")),
        "%.2fx" % r, "<= 1.05x", r <= 1.05)
if only == "5k":
    five_thousand()
else:
    one, k50 = load("one"), load("50k")
    sparse, big, test = load("sparse"), load("1g"), load("test")
    atomic5k, atomic1g = load("atomic5k"), load("atomic1g")

    r = paired(one, "install", "floor")
    row("one 4 KiB file", ms(median(one, "install")), ms(median(one, "floor")), "%.2fx" % r,
        "<= 1.25x", r <= 1.25)
    row("  floor linked with libselinux, libacl", ms(median(one, "install")),
        ms(median(one, "floor+libs")), "%.2fx" % paired(one, "install", "floor+libs"))
    five_thousand()
    row("50,000 x 4 KiB, one call", ms(median(k50, "install")), ms(median(k50, "floor")),
        "%.2fx" % paired(k50, "install", "floor"))
    scale = (median(k50, "install") / 50000) / (median(k5, "install") / 5000)
    floor_scale = (median(k50, "floor") / 50000) / (median(k5, "floor") / 5000)
    row("per file at 50,000 / at 5,000", "%.2fx" % scale, "%.2fx" % floor_scale, "%.2fx" % scale,
        "<= 1.2x", scale <= 1.2)
    r = paired(sparse, "install", "floor")
    row("8 GiB sparse, 3 x 1 MiB data", ms(median(sparse, "install")), ms(median(sparse, "floor")),
        "%.2fx" % r, "<= 1.25x", r <= 1.25)
    row("  against bare floor_sparse_copy", ms(median(sparse, "install")),
        ms(median(sparse, "bare")), "%.2fx" % paired(sparse, "install", "bare"))
    r = paired(big, "install", "floor")
    row("1 GiB, page-cached", ms(median(big, "install")), ms(median(big, "floor")), "%.2fx" % r,
        "<= 1.05x", r <= 1.05)
    peak, floor_peak = median(big, "install", 1), median(big, "floor", 1)
    row("peak RSS, 1 GiB copy", "%d KiB" % peak, "%d KiB" % floor_peak,
        "%.2fx" % paired(big, "install", "floor", 1), "<= 1536 KiB", peak <= 1536)
    row("  peak RSS, one 4 KiB file", "%d KiB" % median(one, "install", 1),
        "%d KiB" % median(one, "floor", 1), "%.2fx" % paired(one, "install", "floor", 1))
    r = paired(atomic5k, "atomic", "install")
    row("--atomic, 5,000 x 4 KiB (vs plain)", ms(median(atomic5k, "atomic")),
        ms(median(atomic5k, "install")), "%.2fx" % r, "<= 1.15x", r <= 1.15)
    r = paired(atomic1g, "atomic", "install")
    row("--atomic, 1 GiB (vs plain)", ms(median(atomic1g, "atomic")),
        ms(median(atomic1g, "install")), "%.2fx" % r, "<= 1.05x", r <= 1.05)
    r = paired(test, "test", "floor")
    row("test -f FILE (vs floor_test_startup)", "%.1f us" % (median(test, "test") / 1e3),
        "%.1f us" % (median(test, "floor") / 1e3), "%.2fx" % r, "<= 1.10x", r <= 1.10)

header = ("case", "install", "floor", "ratio", "goal", "")
widths = [max(len(str(x[i])) for x in rows + [header]) for i in range(6)]
fmt = "%-*s  %*s  %*s  %*s  %-*s  %s"
def show(x):
    print((fmt % (widths[0], x[0], widths[1], x[1], widths[2], x[2], widths[3], x[3],
                  widths[4], x[4], x[5])).rstrip())
show(header)
for x in rows:
    show(x)
print()
print("times and peaks: medians; ratio: median of the per-round ratios of paired runs")
print("(per-file row: each program's per-file cost at 50,000 over that at 5,000)")
print("%d goal(s) missed" % missed if missed else "all goals met")
open(os.path.join(results, "missed"), "w").write(str(missed))
PY
missed=$(cat "$results/missed")
if [ -n "${INSTALL_BENCH_KEEP:-}" ]; then mkdir -p "$INSTALL_BENCH_KEEP" && cp "$results"/* "$INSTALL_BENCH_KEEP"; fi
if [ "${INSTALL_BENCH_STRICT:-0}" = 1 ] && [ "$missed" -gt 0 ]; then exit 1; fi
exit 0
