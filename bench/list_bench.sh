#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times install --files-from (many files from one list, one process) against
# what a user would run instead, in paired rounds: every round runs each
# command once, the order reversed every other round, the destination
# removed before each run, the sources page-cached. Wall time and CPU time
# (user + system, from wait4) of every run; ratio: the median of the
# per-round ratios, spread: their quartiles. Peak resident memory from
# wait4's ru_maxrss.
# Cases and goals:
#   tree: 2,000 x 4 KiB in 200 directories, the list sorted by directory
#     list (-D)                   at most 0.5x bsdtar -x of the same tree
#     list (-D)                   at most 0.1x 200 calls of install -D -t
#                                 (one per directory, as make install does)
#   flat: 5,000 x 4 KiB into one directory
#     list                        within 1.05x install -t DIR with the files
#                                 (and, for the cost of the list's way per
#                                 file, against install --jobs=1 -t DIR)
#   rss: a list of 50,000 pairs (1 KiB files in 100 directories), from a
#     file and from a pipe        peak RSS at most 4 MiB
#
# Usage: bench/list_bench.sh [BUILD_DIR] [WORK_BASE]
#   BUILD_DIR  default build; needs bin/install
#   WORK_BASE  where the files go (default /tmp); a new directory is made
#              there and removed at the end
# Environment: ROUNDS_TREE (20), ROUNDS_FLAT (20), LIST_BENCH_CASES
# (default "tree flat rss").
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
base=${2:-/tmp}
install_program=$build/bin/install
[ -x "$install_program" ] || { echo "list_bench: missing $install_program" >&2; exit 1; }
cases=" ${LIST_BENCH_CASES:-tree flat rss} "
wanted() { [[ $cases == *" $1 "* ]]; }

work=$(mktemp -d "$base/list-bench.XXXXXX")
trap 'cd /; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
cd "$work"
export LC_ALL=C.UTF-8

echo "== list benchmark: $install_program, files in $work ($(df -PT . | awk 'NR == 2 { print $2 }'))"
echo "   kernel $(uname -r), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# make_tree DIR DIRS FILES SIZE: DIRS directories d000.. of FILES files of
# SIZE bytes each under DIR; writes DIR.list (newline form, pairs into
# dest/...) and DIR.calls (one install -D -t call per directory).
make_tree() {
  python3 - "$@" "$install_program" <<'PY'
import os, sys
top, dirs, files, size, program = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
seed = os.urandom(size)
with open(top + ".list", "w") as pairs, open(top + ".calls", "w") as calls:
    for d in range(dirs):
        sub = "d%03d" % d
        os.makedirs(os.path.join(top, sub))
        names = []
        for f in range(files):
            name = os.path.join(top, sub, "f%04d" % f)
            with open(name, "wb") as out:
                out.write(seed)
            names.append(name)
            pairs.write("%s\ndest/%s/f%04d\n" % (name, sub, f))
        calls.write("%s -D -t dest/%s %s\n" % (program, sub, " ".join(names)))
PY
}

# run_case NAME ROUNDS LABEL=COMMAND...: the paired rounds of one case; each
# command is a shell command run in $work with dest/ removed before, or
# @FILE: the program and its arguments, one a line, run without a shell
# (5,000 names expanded and sorted by a shell would be timed too).
run_case() {
  python3 - "$@" <<'PY' | tee -a "$work/table"
import os, shutil, statistics, sys, time
name, rounds = sys.argv[1], int(sys.argv[2])
commands = [a.split("=", 1) for a in sys.argv[3:]]
runs = {label: [] for label, _ in commands}
for r in range(rounds):
    order = commands if r % 2 == 0 else commands[::-1]
    for label, command in order:
        shutil.rmtree("dest", ignore_errors=True)
        if label.startswith("flat"):
            os.mkdir("dest")
        if command.startswith("@"):
            with open(command[1:]) as f:
                argv = f.read().split("\n")[:-1]
        else:
            argv = ["/bin/sh", "-c", command]
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter_ns() - start
        if status != 0:
            sys.exit("list_bench: %s failed (%d)" % (label, status))
        runs[label].append((wall, (usage.ru_utime + usage.ru_stime) * 1e9))
shutil.rmtree("dest", ignore_errors=True)

def ratio(a, b, field):
    values = [x[field] / y[field] for x, y in zip(runs[a], runs[b])]
    q = statistics.quantiles(values, n=4) if len(values) > 1 else [values[0]] * 3
    return statistics.median(values), q[0], q[2]

def ms(label, field):
    return statistics.median(x[field] for x in runs[label]) / 1e6

labels = [label for label, _ in commands]
print("%-24s %3d rounds " % (name, rounds) +
      "  ".join("%s %.1f ms (cpu %.1f)" % (l, ms(l, 0), ms(l, 1)) for l in labels))
first = labels[0]
for other in labels[1:]:
    m, lo, hi = ratio(first, other, 0)
    cm, clo, chi = ratio(first, other, 1)
    print("    %s / %s: wall %.2fx (%.2f-%.2f), cpu %.2fx (%.2f-%.2f)"
          % (first, other, m, lo, hi, cm, clo, chi))
PY
}

if wanted tree; then
  make_tree tree 200 10 4096
  # The same tree as an archive whose members are dest/d000/f0000 ...
  mkdir pack && cp -r tree pack/dest && bsdtar -cf tree.tar -C pack dest && rm -rf pack
  cat tree/*/* > /dev/null
  run_case "tree, 2,000 x 4 KiB" "${ROUNDS_TREE:-20}" \
    "list=$install_program -D --files-from=tree.list" \
    "bsdtar=bsdtar -xf tree.tar" \
    "calls200=sh tree.calls"
fi

if wanted flat; then
  make_tree flat 1 5000 4096
  sed 's,^dest/d000/,dest/,' flat.list > flat1.list
  cat flat/d000/* > /dev/null
  printf '%s\n' "$install_program" -t dest flat/d000/* > flat_t.argv
  printf '%s\n' "$install_program" --jobs=1 -t dest flat/d000/* > flat_t1.argv
  run_case "flat, 5,000 x 4 KiB" "${ROUNDS_FLAT:-20}" \
    "flat_list=$install_program --files-from=flat1.list" \
    "flat_t=@flat_t.argv" \
    "flat_t1=@flat_t1.argv"
fi

if wanted rss; then
  # /usr/bin/time forks a small process: a child's peak also counts the
  # memory of the process it was forked from (a Python one would add its own).
  make_tree big 100 500 1024
  tr '\n' '\0' < big.list > big.null
  head -2 big.list > one.list
  peak() {  # peak LABEL COMMAND...: peak RSS of one run, in KiB
    local label=$1; shift
    rm -rf dest
    local kib
    kib=$( { /usr/bin/time -f %M "$@" 2>&1 >/dev/null; } | tail -1)
    printf 'rss, %-26s peak %6d KiB (%.2f MiB)\n' "$label:" "$kib" "$(echo "$kib / 1024" | bc -l)" |
      tee -a "$work/table"
  }
  peak "one pair" "$install_program" -D --files-from=one.list
  peak "50,000 pairs from a file" "$install_program" -D --files-from=big.list
  # The largest of the shell, cat and install (all waited for).
  peak "50,000 pairs from a pipe" sh -c 'cat big.null | "$0" -D --null --files-from=-' "$install_program"
  rm -rf dest
fi
