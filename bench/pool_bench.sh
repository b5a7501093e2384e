#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times install's worker pool (--jobs) against the same run one file after
# another (--jobs=1) and against the sequential floor bench/floor_install_bare
# (per file: stat, unlink, open, create 0600, copy_file_range, fchmod, close),
# in paired rounds: every round runs each command once, the order reversed
# every other round, the destination emptied before each run. Wall time and
# CPU time (user + system, from wait4) of every run; ratio: the median of the
# per-round ratios, spread: their quartiles.
# Cases and goals:
#   5,000 x 4 KiB into one directory     pool at most 0.6x the floor
#   50,000 x 1 KiB                       pool at most 0.65x the floor
#   5,000 x 4 KiB on a tmpfs (root)      pool at most 0.55x the floor
#   every case                           pool at most 1.05x --jobs=1, and
#                                        CPU time at most 2.5x --jobs=1's
#   5,000 x 4 KiB on an XFS loop image   (root, mkfs.xfs) as on the work
#                                        directory: the pool at most 1.05x
#                                        --jobs=1 (else it must turn off there)
#   16, 32, 64, 128 files                --jobs=4 against --jobs=1: where the
#                                        pool starts to pay
#   8 to 64 files, on the work directory the program's own count of workers
#   and on a tmpfs (root)                (--jobs=3) against --jobs=1: the
#                                        break-even behind pool_min_files
#   40 files (automake's batch)          the default at most 0.95x --jobs=1
#   --sync, 2,000 x 4 KiB                the default at most 0.5x
#                                        --jobs=1 --sync
#   -s, 32 small ELF programs            the default at most 0.5x --jobs=1 -s
#
# Usage: bench/pool_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install and bench/floor_install_bare
#   WORK_BASE  where the files go (default /tmp); a new directory is made
#              there (and the tmpfs and XFS image inside it) and removed at
#              the end
# Environment: ROUNDS_5K (20), ROUNDS_50K (5), ROUNDS_SMALL (200),
# ROUNDS_SYNC (10), ROUNDS_STRIP (20), POOL_BENCH_CASES (default
# "5k 50k tmpfs xfs small breakeven automake sync strip").
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
base=${2:-/tmp}
install_program=$build/bin/install
floor_bare=$build/bench/floor_install_bare
for program in "$install_program" "$floor_bare"; do
  [ -x "$program" ] || { echo "pool_bench: missing $program: build $build first" >&2; exit 1; }
done
cases=" ${POOL_BENCH_CASES:-5k 50k tmpfs xfs small breakeven automake sync strip} "
wanted() { [[ $cases == *" $1 "* ]]; }

work=$(mktemp -d "$base/pool-bench.XXXXXX")
mounts=()
cleanup() {
  cd /
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$work"
export LC_ALL=C.UTF-8

echo "== pool benchmark: $install_program, files in $work ($(df -PT . | awk 'NR == 2 { print $2 }'))"
echo "   kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

make_sources() {  # make_sources DIR COUNT SIZE: COUNT files of the same SIZE bytes
  mkdir -p "$1"
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seed = os.urandom(size)
for i in range(n):
    with open(os.path.join(d, "f%06d" % i), "wb") as f:
        f.write(seed)
PY
}

# run_case NAME ROUNDS DEST_PARENT SOURCE_DIR LABEL=COMMAND...: the paired
# rounds of one case; each command is a program and its arguments before the
# sources and the destination (the floor takes them the other way round:
# its label starts with "floor").
run_case() {
  python3 - "$@" <<'PY' | tee -a "$work/table"
import os, shutil, statistics, sys, time
name, rounds, parent, sources = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
commands = [a.split("=", 1) for a in sys.argv[5:]]
names = sorted(os.listdir(sources))
files = [os.path.join(sources, n) for n in names]
dest = os.path.join(parent, "dest")
runs = {label: [] for label, _ in commands}
for r in range(rounds):
    order = commands if r % 2 == 0 else commands[::-1]
    for label, command in order:
        shutil.rmtree(dest, ignore_errors=True)
        os.mkdir(dest)
        argv = command.split()
        argv = argv + files + [dest] if label.startswith("floor") else argv + ["-t", dest] + files
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter_ns() - start
        if status != 0:
            sys.exit("pool_bench: %s failed (%d)" % (label, status))
        runs[label].append((wall, (usage.ru_utime + usage.ru_stime) * 1e9))
shutil.rmtree(dest, ignore_errors=True)

def ratio(a, b, field):
    values = [x[field] / y[field] for x, y in zip(runs[a], runs[b])]
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return statistics.median(values), q[0], q[2]

def ms(label, field):
    return statistics.median(x[field] for x in runs[label]) / 1e6

labels = [label for label, _ in commands]
line = "%-28s %3d rounds " % (name, rounds)
line += "  ".join("%s %.1f ms (cpu %.1f)" % (l, ms(l, 0), ms(l, 1)) for l in labels)
print(line)
first = labels[0]
for other in labels[1:]:
    m, lo, hi = ratio(first, other, 0)
    cm, clo, chi = ratio(first, other, 1)
    print("    %s / %s: wall %.2fx (%.2f-%.2f), cpu %.2fx (%.2f-%.2f)"
          % (first, other, m, lo, hi, cm, clo, chi))
PY
}

pool="pool=$install_program"
seq="jobs1=$install_program --jobs=1"
four="jobs4=$install_program --jobs=4"
floor="floor_bare=$floor_bare"

if wanted 5k || wanted tmpfs || wanted xfs || wanted small || wanted breakeven || wanted automake ||
  wanted sync; then
  make_sources many5k 5000 4096
fi
if wanted 50k; then make_sources many50k 50000 1024; fi
sync

wanted 5k && run_case "5,000 x 4 KiB" "${ROUNDS_5K:-20}" "$work" many5k "$pool" "$seq" "$floor"
wanted 50k && run_case "50,000 x 1 KiB" "${ROUNDS_50K:-5}" "$work" many50k "$pool" "$seq" "$floor"

if wanted tmpfs; then
  if [ "$(id -u)" = 0 ]; then
    mkdir tmpfs
    mount -t tmpfs -o size=256m tmpfs tmpfs && mounts+=("$work/tmpfs")
    # The sources on the tmpfs too: the floor copies in the kernel, which
    # needs both ends on one file system.
    make_sources tmpfs/many5k 5000 4096
    run_case "tmpfs, 5,000 x 4 KiB" "${ROUNDS_5K:-20}" "$work/tmpfs" tmpfs/many5k "$pool" "$seq" "$floor"
  else
    echo "tmpfs: skipped (mounting needs root)"
  fi
fi

if wanted xfs; then
  if [ "$(id -u)" = 0 ] && command -v mkfs.xfs >/dev/null; then
    mkdir xfs
    truncate -s 1G xfs.img
    mkfs.xfs -q xfs.img
    mount -o loop xfs.img xfs && mounts+=("$work/xfs")
    make_sources xfs/many5k 5000 4096
    run_case "XFS image, 5,000 x 4 KiB" "${ROUNDS_5K:-20}" "$work/xfs" xfs/many5k "$pool" "$seq" "$floor"
  else
    echo "xfs: skipped (needs root and mkfs.xfs)"
  fi
fi

if wanted small; then
  for n in 16 32 64 128; do
    mkdir -p "small$n"
    # Copies, not links: a source with a second link keeps install sequential.
    for i in $(seq -f %06g 0 $((n - 1))); do cp "many5k/f$i" "small$n/f$i"; done
    run_case "$n x 4 KiB" "${ROUNDS_SMALL:-200}" "$work" "small$n" "$four" "$seq"
  done
fi

# copy_first N FROM TO: the first N sources of FROM as copies in TO (not
# links: a source with a second link keeps install sequential).
copy_first() {
  mkdir -p "$3"
  for i in $(seq -f %06g 0 $(($1 - 1))); do cp "$2/f$i" "$3/f$i"; done
}

three="jobs3=$install_program --jobs=3"
if wanted breakeven; then
  for n in 8 16 24 32 48 64; do
    copy_first "$n" many5k "even$n"
    run_case "work dir, $n x 4 KiB" "${ROUNDS_SMALL:-200}" "$work" "even$n" "$three" "$seq"
  done
  if [ "$(id -u)" = 0 ]; then
    mkdir -p tmpfs-even
    mount -t tmpfs -o size=64m tmpfs tmpfs-even && mounts+=("$work/tmpfs-even")
    for n in 8 16 24 32 48 64; do
      copy_first "$n" many5k "tmpfs-even/src$n"
      run_case "tmpfs, $n x 4 KiB" "${ROUNDS_SMALL:-200}" "$work/tmpfs-even" "tmpfs-even/src$n" \
        "$three" "$seq"
    done
  else
    echo "breakeven on a tmpfs: skipped (mounting needs root)"
  fi
fi

if wanted automake; then
  copy_first 40 many5k batch40
  run_case "40 x 4 KiB, default" "${ROUNDS_SMALL:-200}" "$work" batch40 "$pool" "$seq"
fi

if wanted sync; then
  copy_first 2000 many5k sync2k
  run_case "--sync, 2,000 x 4 KiB" "${ROUNDS_SYNC:-10}" "$work" sync2k \
    "sync_pool=$install_program --sync" "sync_jobs1=$install_program --jobs=1 --sync"
fi

if wanted strip; then
  if command -v strip >/dev/null && command -v cc >/dev/null; then
    mkdir -p elf32
    printf 'int main(void) { return 0; }\n' > prog.c
    cc -O2 -g -o prog prog.c
    for i in $(seq -f %06g 0 31); do cp prog "elf32/f$i"; done
    run_case "-s, 32 small ELF programs" "${ROUNDS_STRIP:-20}" "$work" elf32 \
      "strip_pool=$install_program -s" "strip_jobs1=$install_program --jobs=1 -s"
  else
    echo "strip: skipped (needs strip and cc)"
  fi
fi
