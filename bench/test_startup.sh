#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Start-up cost of "test -f FILE" (and of "[ -f FILE ]", the same program
# under its second name) from exec to exit against three floors:
# floor_test_startup (locale, text domain, at-exit check, stat; C, libc only),
# floor_test_nolocale (the same without locale and text domain, which test
# sets up only when it prints) and floor_empty (int main(void){return 0;}),
# in the C and C.UTF-8 locales.
#
# A small statically linked launcher runs the four commands in turn, round
# after round (so that changing machine load hits all three alike), and
# reports for each the median wall time from fork to the end of wait4 and
# the median peak resident set size from wait4. The launcher is static and
# tiny because a child's peak also counts the memory of the process it was
# forked from. With HYPERFINE=1 hyperfine measures the times as well.
#   usage: bench/test_startup.sh [build-dir]   (default: build; ROUNDS=N)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
test_bin=$build/bin/test
bracket_bin=$build/bin/[
floor=$build/bench/floor_test_startup
floor_nolocale=$build/bench/floor_test_nolocale
empty=$build/bench/floor_empty
for program in "$test_bin" "$bracket_bin" "$floor" "$floor_nolocale" "$empty"; do
  [ -x "$program" ] || { echo "missing $program: build first (cmake --build $build)" >&2; exit 1; }
done

echo "== shared libraries of $test_bin"
ldd "$test_bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/file
echo data >"$file"

cat >"$work/launcher.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
/* launcher ROUNDS NAME PROGRAM ARGS... -- NAME PROGRAM ARGS... -- ...
   prints "NAME median-ns median-peak-KiB" per command. */
enum { MAX_COMMANDS = 8 };
static int by_value(const void *a, const void *b) {
  long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}
int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 0;
  char **commands[MAX_COMMANDS];
  int count = 0;
  for (int i = 2; i < argc && count < MAX_COMMANDS; ++i) {
    commands[count++] = argv + i;
    while (i < argc && strcmp(argv[i], "--") != 0) ++i;
    if (i < argc) argv[i] = NULL;
  }
  if (rounds < 1 || count == 0) return 2;
  long *times = malloc(sizeof(long) * rounds * count);
  long *peaks = malloc(sizeof(long) * rounds * count);
  if (!times || !peaks) return 1;
  for (int r = 0; r < rounds; ++r) {
    for (int c = 0; c < count; ++c) {
      struct timespec start, end;
      clock_gettime(CLOCK_MONOTONIC, &start);
      pid_t pid = fork();
      if (pid == 0) {
        execv(commands[c][1], commands[c] + 1);
        _exit(127);
      }
      int status;
      struct rusage usage;
      if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 1;
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (!WIFEXITED(status) || WEXITSTATUS(status) == 127) return 1;
      times[c * rounds + r] = (end.tv_sec - start.tv_sec) * 1000000000L + end.tv_nsec - start.tv_nsec;
      peaks[c * rounds + r] = usage.ru_maxrss;
    }
  }
  for (int c = 0; c < count; ++c) {
    qsort(times + c * rounds, rounds, sizeof(long), by_value);
    qsort(peaks + c * rounds, rounds, sizeof(long), by_value);
    printf("%s %ld %ld\n", commands[c][0], times[c * rounds + rounds / 2], peaks[c * rounds + rounds / 2]);
  }
  return 0;
}
C
cc -static -O2 -o "$work/launcher" "$work/launcher.c"

rounds=${ROUNDS:-3000}
for locale in C C.UTF-8; do
  echo
  echo "== LC_ALL=$locale ($rounds rounds, medians)"
  LC_ALL=$locale "$work/launcher" "$rounds" \
      test "$test_bin" -f "$file" -- bracket "$bracket_bin" -f "$file" "]" -- \
      floor "$floor" "$file" -- nolocale "$floor_nolocale" "$file" -- empty "$empty" >"$work/out"
  awk '
    { name[NR] = $1; ns[$1] = $2; kib[$1] = $3
      printf "%-8s %8.1f us %6d KiB\n", $1, $2 / 1000, $3 }
    END {
      printf "time   test/floor %.3f   test/nolocale %.3f   test/empty %.3f   [/floor %.3f\n",
        ns["test"] / ns["floor"], ns["test"] / ns["nolocale"], ns["test"] / ns["empty"],
        ns["bracket"] / ns["floor"]
      printf "peak   test/floor %.3f   test/nolocale %.3f   test/empty %.3f   [/floor %.3f\n",
        kib["test"] / kib["floor"], kib["test"] / kib["nolocale"], kib["test"] / kib["empty"],
        kib["bracket"] / kib["floor"]
    }' "$work/out"
  if [ "${HYPERFINE:-0}" = 1 ] && command -v hyperfine >/dev/null; then
    LC_ALL=$locale hyperfine -N --warmup 100 --runs 1000 --style basic \
      -n test "$test_bin -f $file" -n bracket "$bracket_bin -f $file ]" \
      -n floor "$floor $file" -n nolocale "$floor_nolocale $file" -n empty "$empty"
  fi
done
