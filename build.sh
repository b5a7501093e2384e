#!/usr/bin/env bash
# ./build.sh        install missing build packages (as root), release build into build/
# ./build.sh check  the same plus the test tools, then every test, then every
#                   test again in an AddressSanitizer + UBSan build (build-asan/)
set -euo pipefail
cd "$(dirname "$0")"

mode=${1:-build}
case "$mode" in build|check) ;; *) echo "usage: $0 [check]" >&2; exit 2 ;; esac

build_packages=(g++ cmake make pkg-config libselinux1-dev libacl1-dev libgtest-dev libgmock-dev libbenchmark-dev gettext texinfo)
test_packages=(xfsprogs acl attr strace util-linux e2fsprogs hyperfine rsync python3 locales libc-bin bash)

wanted=("${build_packages[@]}")
[ "$mode" = check ] && wanted+=("${test_packages[@]}")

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

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"

if [ "$mode" = check ]; then
  ctest --test-dir build --output-on-failure -j "$jobs"
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMARL_SANITIZE=ON -DMARL_BENCH=OFF
  cmake --build build-asan -j "$jobs"
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"
fi
