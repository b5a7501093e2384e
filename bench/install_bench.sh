#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the built install from exec to exit against floor programs (plain C,
# the C library only, just the system calls the job needs), in paired runs:
# a small static launcher (bench/paired_launcher.c) runs install and its
# floor once per round, round after round, alternating their order, and
# takes the wall time and the peak resident set (ru_maxrss) of every run.
# Cases and goals (ratio: the median of the per-round install/floor ratios;
# spread: their quartiles):
#   one 4 KiB file                      install at most 1.15x the floor that
#                                       sets no locale (install sets it up
#                                       only when it prints), 1.25x the floor
#   5,000 files of 4 KiB in one call    at most 1.15x
#   50,000 files of 4 KiB in one call   per-file cost at most 1.2x that at 5,000
#   an 8 GiB sparse file, 3 x 1 MiB     at most 1.25x (the floor walks the
#                                       data with SEEK_DATA/SEEK_HOLE)
#   1 GiB, page-cached                  at most 1.05x
#   peak memory of the 1 GiB copy       at most 1.3 MiB (1331 KiB)
#   test -f FILE                        at most 0.85x bench/floor_test_startup
#                                       (which sets the locale up)
#   --atomic, 5,000 files of 4 KiB      at most 1.15x plain install (same files,
#                                       one after another: --jobs=1, since
#                                       --atomic never uses workers)
#   --atomic, 1 GiB, page-cached        at most 1.05x plain install
# The floor is bench/floor_install (locale and text domain, the SELinux
# file-system probe, umask, one check of the directory for a default ACL,
# then per file: open and fstat the source, probe the destination, create
# it exclusively 0600, copy in the kernel or walk a sparse source's extents,
# reset the ACL to the mode only if the directory has a default one, fchmod
# 0755 on the descriptor, close).
# The floors without the locale (bench/floor_install_nolocale,
# bench/floor_test_nolocale) do the same work but select no locale.
# Extra lines for information: the floor linked with libselinux and libacl
# (what loading them at start-up costs), the sparse copy against the bare
# bench/floor_sparse_copy, the peak memory of the one-file case and the
# floors without the locale where they are not the goal.
# The 5,000-file case also runs bench/floor_install_bare (per file only stat,
# unlink, open, create 0600, one clone attempt in the run, copy_file_range,
# fchmod, close both): install at most 1.05x that floor.
#
# Usage: bench/install_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install, bin/test and bench/floor_*
#   WORK_BASE  where the files go (default /tmp; its file system is the one
#              measured); a new directory is made there and removed at the
#              end; about 3 GiB must be free
# Environment: INSTALL_BENCH_LOCALE (default C.UTF-8); rounds per case
# ROUNDS_ONE (1000), ROUNDS_5K (20), ROUNDS_50K (5), ROUNDS_SPARSE (200),
# ROUNDS_1G (10), ROUNDS_TEST (2000), ROUNDS_ATOMIC_5K (20), ROUNDS_ATOMIC_1G
# (10); INSTALL_BENCH_STRICT=1 makes a missed
# goal end the script with status 1; INSTALL_BENCH_KEEP=DIR copies the
# launcher's per-run lines (one file per case) into DIR;
# INSTALL_BENCH_CASES="one 1g test" runs only those cases (of one 5k 50k
# sparse 1g atomic test; default all).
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
floor_sparse=$build/bench/floor_sparse_copy
floor_test=$build/bench/floor_test_startup
floor_nolocale=$build/bench/floor_install_nolocale
floor_test_nolocale=$build/bench/floor_test_nolocale
cases=" ${INSTALL_BENCH_CASES:-one 5k 50k sparse 1g atomic test} "
wanted() { [[ $cases == *" $1 "* ]]; }
for tool in cc python3 truncate dd; do
  command -v "$tool" >/dev/null || { echo "install_bench: $tool is needed" >&2; exit 1; }
done
for program in "$install_program" "$test_program" "$floor" "$floor_libs" "$floor_bare" \
    "$floor_sparse" "$floor_test" "$floor_nolocale" "$floor_test_nolocale"; do
  [ -x "$program" ] || { echo "install_bench: missing $program: build $build first" >&2; exit 1; }
done

# Sources (1 GiB, 50,000 + 5,000 small files), one 1 GiB destination and room.
need_kib=$((3 * 1024 * 1024))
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
if wanted 5k || wanted atomic; then make_sources many5k 5000; fi
if wanted 50k; then make_sources many50k 50000; fi
if wanted sparse; then
  truncate -s 8G sparse8
  for gib in 1 4 7; do
    head -c 1M /dev/urandom | dd of=sparse8 bs=1M seek=$((gib << 10)) conv=notrunc status=none
  done
  if [ "$(stat -c %b sparse8)" -gt $((64 << 11)) ]; then
    echo "install_bench: the file system of $base does not keep holes" >&2
    exit 1
  fi
fi
if wanted 1g || wanted atomic; then
  head -c 1G /dev/urandom > big
  cat big > /dev/null
fi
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

command_file c.install.one install "$install_program" -t dest one/f000000
command_file c.floor.one floor "$floor" one/f000000 dest
command_file c.nolocale.one floor-nolocale "$floor_nolocale" one/f000000 dest
command_file c.libs.one floor+libs "$floor_libs" one/f000000 dest
if wanted one; then
  paired one "${ROUNDS_ONE:-1000}" ./prepare c.install.one c.nolocale.one c.floor.one c.libs.one
fi

command_file c.install.5k install "$install_program" -t dest many5k/*
command_file c.floor.5k floor "$floor" many5k/* dest
command_file c.bare.5k bare "$floor_bare" many5k/* dest
wanted 5k && paired 5k "${ROUNDS_5K:-20}" ./prepare c.install.5k c.floor.5k c.bare.5k

command_file c.install.50k install "$install_program" -t dest many50k/*
command_file c.floor.50k floor "$floor" many50k/* dest
wanted 50k && paired 50k "${ROUNDS_50K:-5}" ./prepare c.install.50k c.floor.50k

if wanted sparse; then
  command_file c.install.sparse install "$install_program" -t dest sparse8
  command_file c.floor.sparse floor "$floor" sparse8 dest
  command_file c.bare.sparse bare "$floor_sparse" sparse8 dest/sparse8
  paired sparse "${ROUNDS_SPARSE:-200}" ./prepare c.install.sparse c.floor.sparse c.bare.sparse
  "$install_program" -t dest sparse8
  cmp sparse8 dest/sparse8
  echo "   sparse copy identical, $(stat -c %b dest/sparse8) blocks of 512 (source $(stat -c %b sparse8))"
fi

command_file c.install.1g install "$install_program" -t dest big
command_file c.floor.1g floor "$floor" big dest
command_file c.nolocale.1g floor-nolocale "$floor_nolocale" big dest
if wanted 1g; then
  paired 1g "${ROUNDS_1G:-10}" ./prepare c.install.1g c.floor.1g c.nolocale.1g
  "$install_program" -t dest big
  cmp big dest/big
  echo "   1 GiB copy identical"
  rm -rf dest
fi

# --atomic against plain install, paired the same way.
if wanted atomic; then
  command_file c.atomic.5k atomic "$install_program" --atomic -t dest many5k/*
  command_file c.sequential.5k install "$install_program" --jobs=1 -t dest many5k/*
  paired atomic5k "${ROUNDS_ATOMIC_5K:-20}" ./prepare c.sequential.5k c.atomic.5k
  command_file c.atomic.1g atomic "$install_program" --atomic -t dest big
  paired atomic1g "${ROUNDS_ATOMIC_1G:-10}" ./prepare c.install.1g c.atomic.1g
  "$install_program" --atomic -t dest big
  cmp big dest/big
  [ -z "$(ls -A dest | grep -v '^big$')" ]
  echo "   1 GiB copy with --atomic identical, nothing else left"
  rm -rf dest
fi

command_file c.test.f test "$test_program" -f one/f000000
command_file c.floor.f floor "$floor_test" one/f000000
command_file c.nolocale.f floor-nolocale "$floor_test_nolocale" one/f000000
wanted test && paired test "${ROUNDS_TEST:-2000}" - c.test.f c.floor.f c.nolocale.f

echo
python3 - "$results" <<'PY'
import collections, os, statistics, sys
results = sys.argv[1]

def load(case):
    """{name: {round: (ns, kib)}} of one case; None when it was not run."""
    path = os.path.join(results, case)
    if not os.path.exists(path):
        return None
    runs = collections.defaultdict(dict)
    for line in open(path):
        r, name, ns, kib = line.split()
        runs[name][int(r)] = (int(ns), int(kib))
    return runs

def median(runs, name, field=0):
    return statistics.median(v[field] for v in runs[name].values())

def ratios(runs, a, b, field=0):
    return sorted(runs[a][r][field] / runs[b][r][field] for r in runs[a])

def paired(runs, a, b, field=0):
    return statistics.median(ratios(runs, a, b, field))

def spread(runs, a, b, field=0):
    """The quartiles of the per-round ratios."""
    q = statistics.quantiles(ratios(runs, a, b, field), n=4) if len(runs[a]) > 1 else [0, 0, 0]
    return "%.2f-%.2f" % (q[0], q[2])

rows, missed = [], 0
def row(case, install, floor, ratio, goal=None, within=None, rounds="", spread_text=""):
    global missed
    verdict = ""
    if within is not None:
        verdict = "ok" if within else "OVER"
        missed += not within
    rows.append((case, install, floor, ratio, spread_text, str(rounds), goal or "-", verdict))

def ratio_row(case, runs, a, b, goal=None, limit=None, field=0, show=None):
    r = paired(runs, a, b, field)
    show = show or (lambda x: ms(median(runs, x, field)))
    row(case, show(a), show(b), "%.2fx" % r, goal, None if limit is None else r <= limit,
        len(runs[a]), spread(runs, a, b, field))

ms = lambda ns: "%.3f ms" % (ns / 1e6) if ns < 1e7 else "%.1f ms" % (ns / 1e6)
kib = lambda runs: (lambda name: "%d KiB" % median(runs, name, 1))
one, k5, k50 = load("one"), load("5k"), load("50k")
sparse, big, test = load("sparse"), load("1g"), load("test")
atomic5k, atomic1g = load("atomic5k"), load("atomic1g")

if one:
    ratio_row("one 4 KiB file (vs floor without locale)", one, "install", "floor-nolocale",
              "<= 1.15x", 1.15)
    ratio_row("one 4 KiB file (vs floor with locale)", one, "install", "floor", "<= 1.25x", 1.25)
    ratio_row("  floor linked with libselinux, libacl", one, "install", "floor+libs")
    ratio_row("  peak RSS, one 4 KiB file (vs floor without locale)", one, "install",
              "floor-nolocale", field=1, show=kib(one))
if k5:
    ratio_row("5,000 x 4 KiB, one call", k5, "install", "floor", "<= 1.15x", 1.15)
    ratio_row("  against floor_install_bare", k5, "install", "bare", "<= 1.05x", 1.05)
if k50:
    ratio_row("50,000 x 4 KiB, one call", k50, "install", "floor")
if k5 and k50:
    scale = (median(k50, "install") / 50000) / (median(k5, "install") / 5000)
    floor_scale = (median(k50, "floor") / 50000) / (median(k5, "floor") / 5000)
    row("per file at 50,000 / at 5,000", "%.2fx" % scale, "%.2fx" % floor_scale, "%.2fx" % scale,
        "<= 1.2x", scale <= 1.2)
if sparse:
    ratio_row("8 GiB sparse, 3 x 1 MiB data", sparse, "install", "floor", "<= 1.25x", 1.25)
    ratio_row("  against bare floor_sparse_copy", sparse, "install", "bare")
if big:
    ratio_row("1 GiB, page-cached", big, "install", "floor", "<= 1.05x", 1.05)
    peak = median(big, "install", 1)
    r = paired(big, "install", "floor-nolocale", 1)
    row("peak RSS, 1 GiB copy (vs floor without locale)", "%d KiB" % peak,
        "%d KiB" % median(big, "floor-nolocale", 1), "%.2fx" % r, "<= 1331 KiB", peak <= 1331,
        len(big["install"]), spread(big, "install", "floor-nolocale", 1))
    ratio_row("  peak RSS, 1 GiB copy (vs floor with locale)", big, "install", "floor",
              field=1, show=kib(big))
if atomic5k:
    ratio_row("--atomic, 5,000 x 4 KiB (vs plain)", atomic5k, "atomic", "install", "<= 1.15x", 1.15)
if atomic1g:
    ratio_row("--atomic, 1 GiB (vs plain)", atomic1g, "atomic", "install", "<= 1.05x", 1.05)
if test:
    us = lambda name: "%.1f us" % (median(test, name) / 1e3)
    ratio_row("test -f FILE (vs floor_test_startup)", test, "test", "floor", "<= 0.85x", 0.85,
              show=us)
    ratio_row("  test -f FILE (vs floor without locale)", test, "test", "floor-nolocale", show=us)
    ratio_row("  peak RSS, test -f FILE (vs floor_test_startup)", test, "test", "floor", field=1,
              show=kib(test))

header = ("case", "install", "floor", "ratio", "spread", "rounds", "goal", "")
widths = [max(len(str(x[i])) for x in rows + [header]) for i in range(8)]
def show(x):
    cells = ["%-*s" % (widths[0], x[0])] + ["%*s" % (widths[i], x[i]) for i in range(1, 6)]
    cells += ["%-*s" % (widths[6], x[6]), x[7]]
    print("  ".join(cells).rstrip())
show(header)
for x in rows:
    show(x)
print()
print("times and peaks: medians; ratio: median of the per-round ratios of paired runs;")
print("spread: their lower and upper quartiles")
print("(per-file row: each program's per-file cost at 50,000 over that at 5,000)")
print("%d goal(s) missed" % missed if missed else "all goals met")
open(os.path.join(results, "missed"), "w").write(str(missed))
PY
missed=$(cat "$results/missed")
if [ -n "${INSTALL_BENCH_KEEP:-}" ]; then mkdir -p "$INSTALL_BENCH_KEEP" && cp "$results"/* "$INSTALL_BENCH_KEEP"; fi
if [ "${INSTALL_BENCH_STRICT:-0}" = 1 ] && [ "$missed" -gt 0 ]; then exit 1; fi
exit 0
