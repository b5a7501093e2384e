#!/usr/bin/env bash
# Start-up cost of "test -f FILE" from exec to exit against two floors:
# floor_test_startup (locale, text domain, at-exit check, stat; C, libc only)
# and floor_empty (int main(void){return 0;}), in the C and C.UTF-8 locales.
# Time: hyperfine without a shell (mean of many runs). Peak memory: the
# maximum resident set size from wait4(), median of many runs, measured by a
# small statically linked launcher (a child's peak counts the memory of the
# process it was forked from, so the launcher must be smaller than any
# program measured).
#   usage: bench/test_startup.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
test_bin=$build/bin/test
floor=$build/bench/floor_test_startup
empty=$build/bench/floor_empty
for program in "$test_bin" "$floor" "$empty"; do
  [ -x "$program" ] || { echo "missing $program: build first (cmake --build $build)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "hyperfine is needed (apt-get install hyperfine)" >&2; exit 1; }

echo "== shared libraries of $test_bin"
ldd "$test_bin"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/file
echo data >"$file"

cat >"$work/peak.c" <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
/* peak RUNS PROGRAM ARGS...: the median peak resident set size in KiB. */
static int by_value(const void *a, const void *b) {
  long x = *(const long *)a, y = *(const long *)b;
  return (x > y) - (x < y);
}
int main(int argc, char **argv) {
  int runs = argc > 2 ? atoi(argv[1]) : 0;
  long sizes[1000];
  if (runs < 1 || runs > 1000) return 2;
  for (int i = 0; i < runs; ++i) {
    pid_t pid = fork();
    if (pid == 0) { execv(argv[2], argv + 2); _exit(127); }
    int status;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) return 1;
    sizes[i] = usage.ru_maxrss;
  }
  qsort(sizes, runs, sizeof sizes[0], by_value);
  printf("%ld\n", sizes[runs / 2]);
  return 0;
}
C
cc -static -O2 -o "$work/peak" "$work/peak.c"

runs=${RUNS:-2000}
for locale in C C.UTF-8; do
  echo
  echo "== LC_ALL=$locale"
  LC_ALL=$locale hyperfine -N --warmup 200 --runs "$runs" --style basic \
    --export-json "$work/$locale.json" \
    -n test "$test_bin -f $file" -n floor "$floor $file" -n empty "$empty" >/dev/null
  LC_ALL=$locale python3 - "$work/$locale.json" "$test_bin" "$floor" "$empty" "$file" "$work/peak" <<'PY'
import json, subprocess, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
test_bin, floor, empty, path, peak = sys.argv[2:7]

def peak_kib(argv):
    out = subprocess.run([peak, "200"] + argv, check=True, capture_output=True, text=True).stdout
    return int(out)

t = {name: results[name] for name in ("test", "floor", "empty")}
for name, r in t.items():
    print(f"{name:6s} mean {r['mean']*1e6:8.1f} us  median {r['median']*1e6:8.1f} us  sd {r['stddev']*1e6:6.1f} us")
print(f"time   test/floor {t['test']['mean']/t['floor']['mean']:.3f} (median {t['test']['median']/t['floor']['median']:.3f})"
      f"   test/empty {t['test']['mean']/t['empty']['mean']:.3f}")
m = {"test": peak_kib([test_bin, "-f", path]), "floor": peak_kib([floor, path]), "empty": peak_kib([empty])}
print(f"peak   test {m['test']} KiB  floor {m['floor']} KiB  empty {m['empty']} KiB"
      f"   test/floor {m['test']/m['floor']:.3f}   test/empty {m['test']/m['empty']:.3f}")
PY
done
