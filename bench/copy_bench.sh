#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Copy-engine benchmark, side by side in one run:
#   1. a 1 GiB page-cached file: the copy program vs the floor (stat, unlink,
#      open, copy_file_range, fchmod) and the peers rsync and Python's
#      shutil.copyfile;
#   2. 8 GiB and 64 GiB sparse files with three 1 MiB extents (and 8 GiB with
#      three 8 MiB extents): time follows the data, not the size, and stays
#      within 2x of a floor that walks SEEK_DATA/SEEK_HOLE;
#   3. on a loop-mounted XFS with reflink (root only): cloning 1 MiB and
#      1 GiB takes the same time;
#   4. peak memory (maximum resident set) of a 1 MiB and a 1 GiB copy.
#
# usage: bench/copy_bench.sh [BUILD_DIR]        (default: build)
# environment:
#   COPY_BENCH_PROGRAM=driver|install  what is measured (default driver: the
#       engine's test driver build/test-bin/transfer_driver, which calls the
#       data transfer exactly as install does; "install" runs bin/install)
#   COPY_BENCH_DIR   where the files go (default /tmp; must be the tree's kind
#       of file system for the page-cache case) — needs about 3 GiB free
#   COPY_BENCH_RUNS  hyperfine runs per command (default 10)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${COPY_BENCH_RUNS:-10}
program=${COPY_BENCH_PROGRAM:-driver}
floor=$build/bench/floor_copy
sparse_floor=$build/bench/floor_sparse_copy
case "$program" in
  driver) copy=("$build/test-bin/transfer_driver") ;;
  install) copy=("$build/bin/install" -m 600) ;;
  *) echo "COPY_BENCH_PROGRAM must be driver or install" >&2; exit 2 ;;
esac
for tool in hyperfine python3 rsync /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
for binary in "${copy[0]}" "$floor" "$sparse_floor"; do
  [ -x "$binary" ] || { echo "not built: $binary" >&2; exit 2; }
done

work=$(mktemp -d "${COPY_BENCH_DIR:-/tmp}/copy-bench.XXXXXX")
xfs_mnt=""
cleanup() {
  if [ -n "$xfs_mnt" ] && mountpoint -q "$xfs_mnt"; then umount "$xfs_mnt" || umount -l "$xfs_mnt"; fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

copy_cmd="${copy[*]}"
py_copy="python3 -c 'import shutil, sys; shutil.copyfile(sys.argv[1], sys.argv[2])'"
failures=0

# mean_of JSON INDEX -> mean seconds of command INDEX of a hyperfine export
mean_of() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]["mean"])' "$1" "$2"; }
check() {  # check DESCRIPTION PYTHON-CONDITION
  if python3 -c "import sys; sys.exit(0 if ($2) else 1)"; then echo "PASS  $1"; else echo "FAIL  $1"; failures=$((failures + 1)); fi
}
ms() { python3 -c "print(f'{$1 * 1000:.2f} ms')"; }

echo "== copy benchmark: program=$program ($copy_cmd), files in $work, $runs runs each"
echo "   kernel $(uname -r), $(nproc) cores"

# 1. The 1 GiB page-cached file.
echo
echo "-- 1 GiB page-cached file"
head -c 1G /dev/urandom > "$work/big"
cat "$work/big" > /dev/null
sync  # no writeback of the new file during the runs
hyperfine -N --warmup 3 --runs "$runs" --export-json "$work/big.json" \
  --prepare "rm -f $work/out" \
  -n floor "$floor $work/big $work/out" \
  -n "$program" "$copy_cmd $work/big $work/out" \
  -n rsync "rsync $work/big $work/out" \
  -n shutil "$py_copy $work/big $work/out" 2>&1 | grep -v '^ *$' | sed 's/^/   /'
cmp "$work/big" "$work/out"
t_floor=$(mean_of "$work/big.json" 0); t_copy=$(mean_of "$work/big.json" 1)
t_rsync=$(mean_of "$work/big.json" 2); t_shutil=$(mean_of "$work/big.json" 3)
echo "   means: floor $(ms "$t_floor"), $program $(ms "$t_copy"), rsync $(ms "$t_rsync"), shutil $(ms "$t_shutil")"
check "1 GiB within 5% of the floor ($(python3 -c "print(f'{$t_copy / $t_floor:.3f}')")x)" "$t_copy <= 1.05 * $t_floor"
check "1 GiB faster than rsync" "$t_copy < $t_rsync"
check "1 GiB faster than shutil.copyfile" "$t_copy < $t_shutil"
rm -f "$work/out"

# 2. Sparse files: three extents in a large hole.
echo
echo "-- sparse files (three data extents)"
make_sparse() {  # make_sparse NAME SIZE EXTENT_MIB
  truncate -s "$2" "$work/$1"
  for gib_offset in 1 4 7; do
    head -c "$(( $3 << 20 ))" /dev/urandom |
      dd of="$work/$1" bs=1M seek=$(( gib_offset << 10 )) conv=notrunc status=none
  done
}
make_sparse sparse8 8G 1
make_sparse sparse64 64G 1
make_sparse sparse8x8 8G 8
sync
hyperfine -N --warmup 3 --runs "$((runs * 3))" --export-json "$work/sparse.json" \
  --prepare "rm -f $work/out" \
  -n "floor 8G/3M" "$sparse_floor $work/sparse8 $work/out" \
  -n "$program 8G/3M" "$copy_cmd $work/sparse8 $work/out" \
  -n "$program 64G/3M" "$copy_cmd $work/sparse64 $work/out" \
  -n "$program 8G/24M" "$copy_cmd $work/sparse8x8 $work/out" 2>&1 | grep -v '^ *$' | sed 's/^/   /'
"${copy[@]}" "$work/sparse8" "$work/check" 2>/dev/null || true
cmp "$work/sparse8" "$work/check" && echo "   8 GiB copy identical, $(stat -c %b "$work/check") blocks of 512 (source $(stat -c %b "$work/sparse8"))"
rm -f "$work/check" "$work/out"
s_floor=$(mean_of "$work/sparse.json" 0); s8=$(mean_of "$work/sparse.json" 1)
s64=$(mean_of "$work/sparse.json" 2); s8x8=$(mean_of "$work/sparse.json" 3)
echo "   means: floor $(ms "$s_floor"), 8G/3M $(ms "$s8"), 64G/3M $(ms "$s64"), 8G/24M $(ms "$s8x8")"
check "8 GiB sparse within 2x of the SEEK_DATA floor ($(python3 -c "print(f'{$s8 / $s_floor:.2f}')")x)" "$s8 <= 2 * $s_floor"
check "size does not count: 64 GiB takes no longer than 1.2x 8 GiB with the same data" "$s64 <= 1.2 * $s8"
check "data counts: 8x the data takes longer" "$s8x8 > $s8"
rm -f "$work"/sparse*

# 3. Cloning on XFS.
echo
echo "-- clone on XFS (reflink)"
if [ "$(id -u)" -ne 0 ] || ! command -v mkfs.xfs >/dev/null || [ ! -e /dev/loop-control ]; then
  echo "   skipped: needs root, mkfs.xfs and loop devices"
else
  truncate -s 3G "$work/xfs.img"
  mkfs.xfs -q -m reflink=1 "$work/xfs.img"
  xfs_mnt=$work/xfs
  mkdir "$xfs_mnt"
  mount -o loop "$work/xfs.img" "$xfs_mnt"
  head -c 1M /dev/urandom > "$xfs_mnt/s1m"
  cp --reflink=never "$work/big" "$xfs_mnt/s1g" 2>/dev/null || cat "$work/big" > "$xfs_mnt/s1g"
  sync
  hyperfine -N --warmup 3 --runs "$((runs * 3))" --export-json "$work/clone.json" \
    --prepare "rm -f $xfs_mnt/out" \
    -n "clone 1 MiB" "$copy_cmd $xfs_mnt/s1m $xfs_mnt/out" \
    -n "clone 1 GiB" "$copy_cmd $xfs_mnt/s1g $xfs_mnt/out" 2>&1 | grep -v '^ *$' | sed 's/^/   /'
  c1m=$(mean_of "$work/clone.json" 0); c1g=$(mean_of "$work/clone.json" 1)
  "${copy[@]}" "$xfs_mnt/s1g" "$xfs_mnt/check"
  echo "   1 GiB clone: $(filefrag -v "$xfs_mnt/check" | grep -c shared) shared extent line(s)"
  echo "   means: 1 MiB $(ms "$c1m"), 1 GiB $(ms "$c1g")"
  check "clone of 1 GiB takes the time of 1 MiB (ratio $(python3 -c "print(f'{$c1g / $c1m:.2f}')"))" "$c1g <= 1.2 * $c1m"
  umount "$xfs_mnt"
  xfs_mnt=""
  rm -f "$work/xfs.img"
fi

# 4. Peak memory.
echo
echo "-- peak memory (maximum resident set, KiB; median of 5)"
head -c 1M /dev/urandom > "$work/small"
peak() {  # peak ARGS... -> median maxrss in KiB of 5 runs
  for _ in 1 2 3 4 5; do
    rm -f "$work/out"
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
  done | sort -n | sed -n 3p
}
m1m=$(peak "${copy[@]}" "$work/small" "$work/out")
m1g=$(peak "${copy[@]}" "$work/big" "$work/out")
echo "   in-kernel copy: 1 MiB ${m1m} KiB, 1 GiB ${m1g} KiB"
check "peak memory grows by < 1 MiB from 1 MiB to 1 GiB ($((m1g - m1m)) KiB)" "$m1g - $m1m < 1024"
# The read/write loop: the fault shim refuses cloning and the in-kernel copy,
# as a file system without them does.
rw_loop=(env "LD_PRELOAD=$build/fakes/libfault_shim.so"
         "MARL_FAULTS=ioctl:FICLONE=EOPNOTSUPP;copy_file_range=ENOSYS")
if [ "$program" = driver ] && [ -e "$build/fakes/libfault_shim.so" ]; then
  r1m=$(peak "${rw_loop[@]}" "${copy[@]}" "$work/small" "$work/out")
  r1g=$(peak "${rw_loop[@]}" "${copy[@]}" "$work/big" "$work/out")
  echo "   read/write loop (cloning and copy_file_range refused): 1 MiB ${r1m} KiB, 1 GiB ${r1g} KiB"
  check "read/write loop: peak memory grows by < 1 MiB ($((r1g - r1m)) KiB)" "$r1g - $r1m < 1024"
fi

echo
if [ "$failures" -eq 0 ]; then echo "all goals met"; else echo "$failures goal(s) missed"; fi
exit $(( failures > 0 ))
