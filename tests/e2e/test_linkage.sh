#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# test must start without the C++ runtime: it needs no shared library but
# the C library, and no constructor runs before main except the C start-up
# files' own one. Skipped for sanitizer and coverage builds, which add their
# runtimes.
#   usage: tests/e2e/test_linkage.sh BUILD-DIR
set -euo pipefail
program=$1/bin/test
needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
if grep -q '^libasan' <<<"$needed"; then
  echo "sanitizer build: linkage not checked"
  exit 0
fi
if [ "$(nm "$program" | grep -c ' __gcov_merge_add$')" -gt 0 ]; then
  echo "coverage build: linkage not checked"
  exit 0
fi
status=0
if [ "$needed" != "libc.so.6" ]; then
  echo "FAIL: $program needs: $(echo $needed)" >&2
  status=1
fi
# One .init_array entry (8 bytes): frame_dummy of the C start-up files.
size=$(readelf -W -S "$program" | awk '$2 == ".init_array" { print $6 }')
if [ -n "$size" ] && [ $((16#$size)) -gt 8 ]; then
  echo "FAIL: $program has $((16#$size / 8)) start-up constructors" >&2
  status=1
fi
symbols=$(nm -C "$program")
if grep -qE 'std::|__cxa_(allocate|throw|begin_catch)|__gxx_personality' <<<"$symbols"; then
  echo "FAIL: $program contains parts of the C++ runtime" >&2
  status=1
fi
[ $status -eq 0 ] && echo "ok: $program needs only libc.so.6 and runs no C++ start-up code"
exit $status
