# SPDX-License-Identifier: MIT
# The common start of the install linkage scripts under tests/e2e, sourced
# by them with the build directory and a stem for the scratch directory:
#   source "$(dirname "$0")/../support/linkage.sh" BUILD-DIR STEM
# Sets build, program (the built install), scratch (a fresh directory under
# /tmp, removed on exit) and status (0), and defines fail MESSAGE, which
# reports the failure and sets status to 1. Exits 77 (skipped) when readelf,
# strip or ldd is missing.
build=$(cd "$1" && pwd)
program=$build/bin/install
for tool in readelf strip ldd; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is missing (package binutils or libc-bin)"; exit 77; }
done

scratch=$(mktemp -d "/tmp/$2-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
