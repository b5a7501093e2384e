#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Kills real runs of a large install at times spread over the run and counts
# what each kill left: a partial file under a name, the finished copy left
# behind under a temporary name, and (with -b) a good backup replaced by a
# partial file in the next run. Timing decides where each kill lands, so the
# figures are a measure, never a test.
# Cases (each KILLS kills, default 200):
#   plain    install -m 644 big d/f over an old d/f
#   backup   install -b -m 644 big d/f over an old d/f, then the same run again
#            (unkilled): does d/f~ still hold a complete file?
#   atomic   install --atomic -m 644 big d/f over an old d/f
#   pool     install --jobs=3 -m 644 -t d with 60 files of SIZE/60 (over old ones)
# Per kill: a name holding a file shorter than, or different from, what was
# installed there counts as partial; an entry named like install's private
# directories and temporary names that holds the whole new file counts as
# the finished copy left behind.
#
# Usage: bench/install_kill_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install
#   WORK_BASE  where the files go (default /tmp); a new directory is made and
#              removed at the end; about 4 x SIZE must be free
# Environment: KILLS (200), SIZE_MIB (300), CASES ("plain backup atomic pool").
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
base=${2:-/tmp}
install_program=$build/bin/install
kills=${KILLS:-200}
size_mib=${SIZE_MIB:-300}
cases=${CASES:-plain backup atomic pool}

work=$(mktemp -d "$base/install-kill.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

head -c $((size_mib << 20)) /dev/urandom > big
mkdir parts
pool_files=60
part_size=$(((size_mib << 20) / pool_files))
for i in $(seq -w 1 $pool_files); do
  head -c "$part_size" /dev/urandom > "parts/p$i"
done

# The command line of one case.
command_of() {
  case "$1" in
    plain) echo "$install_program -m 644 big d/f" ;;
    backup) echo "$install_program -b -m 644 big d/f" ;;
    atomic) echo "$install_program --atomic -m 644 big d/f" ;;
    pool) echo "$install_program --jobs=3 -m 644 -t d $(ls -d parts/p*)" ;;
  esac
}

# A fresh d with the old files of a case.
fresh() {
  rm -rf d
  mkdir d
  if [ "$1" = pool ]; then
    for p in parts/p*; do echo old > "d/${p#parts/}"; done
  else
    echo old > d/f
  fi
}

# Whether file (a name in d) holds the whole of what install copies there.
complete() {
  local name=$1 source=$2
  [ "$(stat -c %s "$name")" = "$(stat -c %s "$source")" ] && cmp -s "$name" "$source"
}

# Median wall time of three unkilled runs, in microseconds.
run_time() {
  local times=() t0 t1
  for _ in 1 2 3; do
    fresh "$1"
    t0=$(date +%s%N)
    $(command_of "$1") >/dev/null
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 2p
}

for case_name in $cases; do
  total=$(run_time "$case_name")
  partial=0 left=0 lost_backup=0 killed=0
  for k in $(seq 1 "$kills"); do
    fresh "$case_name"
    # Spread evenly over 1.1 times the run: a few kills come after the end.
    delay_us=$((total * 11 * k / (10 * kills)))
    $(command_of "$case_name") >/dev/null 2>&1 &
    pid=$!
    sleep "$((delay_us / 1000000)).$(printf '%06d' $((delay_us % 1000000)))"
    if kill -KILL "$pid" 2>/dev/null; then :; fi
    wait "$pid" 2>/dev/null && status=0 || status=$?
    [ "$status" -eq 137 ] && killed=$((killed + 1))
    bad=0
    for entry in d/* d/.install-*; do
      [ -e "$entry" ] || continue
      name=${entry#d/}
      case "$name" in
        .install-*)
          if [ -f "$entry" ] && [ "$case_name" != pool ] && complete "$entry" big; then
            left=$((left + 1))
          fi
          ;;
        f~) ;;
        *)
          source=big
          [ "$case_name" = pool ] && source=parts/$name
          if [ "$(head -c 4 "$entry" | tr -d '\0')" != "old" ] && ! complete "$entry" "$source"; then
            bad=1
          fi
          ;;
      esac
    done
    [ "$bad" = 1 ] && partial=$((partial + 1))
    if [ "$case_name" = backup ]; then
      $(command_of backup) >/dev/null 2>&1 || true
      if [ -e d/f~ ] && [ "$(head -c 4 d/f~)" != "old" ] && ! complete d/f~ big; then
        lost_backup=$((lost_backup + 1))
      fi
    fi
  done
  printf '%-7s run %6d us; %d of %d runs killed; partial file under a name: %d' \
    "$case_name" "$total" "$killed" "$kills" "$partial"
  [ "$case_name" = atomic ] && printf '; finished copy left behind: %d' "$left"
  [ "$case_name" = backup ] && printf '; next -b run left a partial backup: %d' "$lost_backup"
  printf '\n'
done
