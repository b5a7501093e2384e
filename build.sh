#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ./build.sh           install missing build packages (as root), release build into build/
# ./build.sh check     the same plus the test tools, then every test, then every
#                      test again in an AddressSanitizer + UBSan build (build-asan/);
#                      sanitizer reports are written under build-asan/sanitizer-reports/,
#                      an error report there is shown and fails the run, and the last
#                      line counts errors, expected warnings and other warnings; then
#                      every test in a build with Debian's package flags (build-debian/)
#                      and in a Clang build (build-clang/), warnings as errors in both
# ./build.sh coverage  the test tools and gcovr, a Debug build with --coverage
#                      (build-coverage/), every test, then a per-file line and branch
#                      table of lib/ and src/ (tests, benchmarks and fakes left out)
# JOBS=n limits the parallel jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-build}
case "$mode" in build|check|coverage) ;; *) echo "usage: $0 [check|coverage]" >&2; exit 2 ;; esac

build_packages=(g++ cmake make pkg-config libselinux1-dev libacl1-dev libgtest-dev libgmock-dev libbenchmark-dev gettext texinfo)
test_packages=(clang dpkg-dev lintian xfsprogs acl attr strace util-linux e2fsprogs hyperfine rsync python3 locales libc-bin bash info mandoc groff libarchive-tools autoconf automake libtool)
coverage_packages=(gcovr)

wanted=("${build_packages[@]}")
[ "$mode" != build ] && wanted+=("${test_packages[@]}")
[ "$mode" = coverage ] && wanted+=("${coverage_packages[@]}")

missing=()
for package in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  else
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=${JOBS:-$(nproc)}

if [ "$mode" = coverage ]; then
  # Atomic counter updates: install's worker threads would otherwise race on
  # them and leave counts gcovr cannot read.
  cmake -S . -B build-coverage -DCMAKE_BUILD_TYPE=Debug -DMARL_BENCH=OFF \
    -DCMAKE_C_FLAGS="--coverage -fprofile-update=atomic" -DCMAKE_CXX_FLAGS="--coverage -fprofile-update=atomic -DMARL_COVERAGE" \
    -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage
  cmake --build build-coverage -j "$jobs"
  # Counts start from zero. Tests also run the programs as an unprivileged
  # user: a default ACL on every object directory makes the count files
  # (.gcda) created there readable and writable by every user, whoever runs
  # first, without changing the umask the tests see.
  find build-coverage -name '*.gcda' -delete
  find build-coverage -name '*.gcno' -printf '%h\0' | sort -zu |
    xargs -0 setfacl -m u::rwx,g::rwx,o::rwx,d:u::rwx,d:g::rwx,d:o::rwx
  tests_status=0
  ctest --test-dir build-coverage --output-on-failure -j "$jobs" || tests_status=$?
  summary=build-coverage/coverage-summary.json
  gcovr --root . --object-directory build-coverage \
    --filter '^lib/' --filter '^src/' --exclude '.*_test\.cc$' \
    --exclude-unreachable-branches --exclude-throw-branches \
    --json-summary "$summary" --json-summary-pretty \
    build-coverage/lib build-coverage/src build-coverage/tests >/dev/null
  python3 - "$summary" <<'PY'
import json, sys
summary = json.load(open(sys.argv[1]))
def percent(covered, total):
    return 100.0 * covered / total if total else 100.0
rows = [(percent(f["line_covered"], f["line_total"]), percent(f["branch_covered"], f["branch_total"]), f)
        for f in summary["files"]]
rows.sort(key=lambda row: (row[0], row[1]))
print(f"{'file':44} {'lines':>15} {'branches':>15}")
for line_pct, branch_pct, f in rows:
    print(f"{f['filename']:44} {line_pct:6.1f}% {f['line_covered']:>4}/{f['line_total']:<4}"
          f" {branch_pct:6.1f}% {f['branch_covered']:>4}/{f['branch_total']:<4}")
print(f"{'total':44} {summary['line_percent']:6.1f}% {summary['line_covered']:>4}/{summary['line_total']:<4}"
      f" {summary['branch_percent']:6.1f}% {summary['branch_covered']:>4}/{summary['branch_total']:<4}")
PY
  exit "$tests_status"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DMARL_WERROR=OFF
cmake --build build -j "$jobs"

if [ "$mode" = check ]; then
  ctest --test-dir build --output-on-failure -j "$jobs"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARL_SANITIZE=ON -DMARL_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  # The programs close standard error at exit before the leak check runs, so
  # every sanitizer report goes to a file instead: report.<pid> in a
  # directory that the runs as another user can write too. LSAN_OPTIONS
  # holds the path because tests replace ASAN_OPTIONS for some runs.
  reports=$PWD/build-asan/sanitizer-reports
  rm -rf "$reports"
  mkdir -p "$reports"
  chmod 1777 "$reports"
  tests_status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    LSAN_OPTIONS=${LSAN_OPTIONS:+$LSAN_OPTIONS:}log_path=$reports/report \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" || tests_status=$?
  # An error report (a leak, a memory error, undefined behaviour) is shown
  # and fails the run. Two kinds of warning are expected, from tests that
  # ask for them: an impossible allocation refused, and a leak check that
  # cannot run in a program traced by strace; they are counted on one line.
  # Any other warning is shown, and counted apart.
  errors=0 refused=0 traced=0 others=0
  for report in "$reports"/report.*; do
    [ -e "$report" ] || continue
    if grep -qE 'ERROR: |runtime error: ' "$report"; then
      errors=$((errors + 1))
      echo "==== sanitizer error report $report" >&2
      cat "$report" >&2
    elif grep -q 'WARNING: AddressSanitizer failed to allocate' "$report"; then
      refused=$((refused + 1))
    elif grep -q 'LeakSanitizer does not work under ptrace' "$report"; then
      traced=$((traced + 1))
    else
      others=$((others + 1))
      echo "==== sanitizer warning $report" >&2
      cat "$report" >&2
    fi
  done
  summary="sanitizer reports: errors $errors, expected warnings $((refused + traced))"
  summary+=" (impossible allocations refused $refused, leak checks left out under strace $traced),"
  summary+=" other warnings $others"
  if [ "$errors" -gt 0 ]; then
    echo "check FAILED: $summary (reports in $reports)" >&2
    exit 1
  fi
  if [ "$tests_status" -ne 0 ]; then
    echo "check FAILED: tests failed in build-asan; $summary" >&2
    exit "$tests_status"
  fi
  # The tests labelled tsan (the worker pool's, labelled beside them) once
  # more under ThreadSanitizer, in a build of their own: only their programs
  # (each test is named as the program it runs, a shard of one with _N
  # after the name) and what those need are built. A race report goes to
  # the standard error the tests compare, and ends the program with status
  # 66.
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARL_TSAN=ON -DMARL_BENCH=OFF
  mapfile -t tsan_tests < <(ctest --test-dir build-tsan -N -L tsan |
    sed -n 's/^ *Test *#[0-9]*: //p' | sed -E 's/_[0-9]+$//' | sort -u)
  if [ ${#tsan_tests[@]} -eq 0 ]; then
    echo "check FAILED: no test carries the label tsan" >&2
    exit 1
  fi
  cmake --build build-tsan -j "$jobs" --target marl_install_program fake_fault_shim "${tsan_tests[@]}"
  TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:exitcode=66} \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L tsan || {
    echo "check FAILED: the worker pool's tests under ThreadSanitizer (build-tsan); $summary" >&2
    exit 1
  }
  # The builds a distribution makes: GCC with the flags dpkg-buildflags
  # gives a Debian package (all hardening: format checks with
  # -Werror=format-security, _FORTIFY_SOURCE, the stack protector, relro and
  # now), and Clang. Warnings are errors in both; both are release builds
  # without the benchmarks, and every test runs in each. CMake does not read
  # CPPFLAGS: its flags go with the compiler flags, as a Debian package's
  # build passes them.
  deb_flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
  (
    eval "$deb_flags"
    cmake -S . -B build-debian -DCMAKE_BUILD_TYPE=None -DMARL_BENCH=OFF -DMARL_WERROR=ON \
      -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
      -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$LDFLAGS" \
      -DCMAKE_MODULE_LINKER_FLAGS="$LDFLAGS"
  )
  cmake --build build-debian -j "$jobs"
  ctest --test-dir build-debian --output-on-failure -j "$jobs" || {
    echo "check FAILED: tests failed in build-debian (Debian's package flags); $summary" >&2
    exit 1
  }
  cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DMARL_BENCH=OFF -DMARL_WERROR=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  cmake --build build-clang -j "$jobs"
  ctest --test-dir build-clang --output-on-failure -j "$jobs" || {
    echo "check FAILED: tests failed in build-clang; $summary" >&2
    exit 1
  }
  echo "check passed: every test in build, build-asan, build-debian and build-clang, the worker pool's in build-tsan; $summary"
fi
