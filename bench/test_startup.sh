#!/usr/bin/env bash
# Start-up cost of "test -f FILE" from exec to exit against two floors:
# floor_test_startup (locale, text domain, at-exit check, stat; C, libc only)
# and floor_empty (int main(void){return 0;}), in the C and C.UTF-8 locales.
# Time: hyperfine without a shell (mean of many runs). Peak memory: the
# maximum resident set size from wait4(), median of many runs.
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

runs=${RUNS:-2000}
for locale in C C.UTF-8; do
  echo
  echo "== LC_ALL=$locale"
  LC_ALL=$locale hyperfine -N --warmup 200 --runs "$runs" --style basic \
    --export-json "$work/$locale.json" \
    -n test "$test_bin -f $file" -n floor "$floor $file" -n empty "$empty" >/dev/null
  LC_ALL=$locale python3 - "$work/$locale.json" "$test_bin" "$floor" "$empty" "$file" <<'PY'
import json, os, statistics, sys
results = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
test_bin, floor, empty, path = sys.argv[2:6]

def peak_kib(argv, runs=200):
    sizes = []
    for _ in range(runs):
        pid = os.fork()
        if pid == 0:
            fd = os.open(os.devnull, os.O_RDWR)
            os.dup2(fd, 1)
            os.execv(argv[0], argv)
        _, status, usage = os.wait4(pid, 0)
        sizes.append(usage.ru_maxrss)
    return statistics.median(sizes)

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
