#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packaging for users: `cmake --install BUILD --prefix DIR` puts both programs
# (test also as bin/[) and their manual pages in place, and the installed
# programs work; the uninstalling line of the README,
# `xargs rm < build/install_manifest.txt`, removes every file it installed.
# Usage: install_packaging.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
fail() { echo "install_packaging: $*" >&2; exit 1; }

prefix=$(mktemp -d /tmp/marl-prefix-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > "$prefix.log" 2>&1 ||
  { cat "$prefix.log" >&2; rm -f "$prefix.log"; fail "cmake --install failed"; }
rm -f "$prefix.log"

for program in test install; do
  [ -x "$prefix/bin/$program" ] || fail "no bin/$program"
  page=$(find "$prefix" -path "*/man1/$program.1" | head -n 1)
  [ -n "$page" ] || fail "no manual page $program.1"
  grep -q "^\.TH $(echo "$program" | tr a-z A-Z) 1" "$page" || fail "$page is not the $program page"
done

"$prefix/bin/test" -x "$prefix/bin/install" || fail "installed test does not work"
# test under its second name: bin/[ runs it, man1/[.1 is a link to its page.
[ -x "$prefix/bin/[" ] || fail "no bin/["
"$prefix/bin/[" -x "$prefix/bin/install" ] || fail "installed [ does not work"
status=0; "$prefix/bin/[" -x "$prefix/bin/install" 2>/dev/null || status=$?
[ "$status" = 2 ] || fail "installed [ without ] gave status $status, not 2"
bracket_page=$(find "$prefix" -path "*/man1/[[].1" | head -n 1)
[ -n "$bracket_page" ] || fail "no manual page [.1"
[ -L "$bracket_page" ] && [ "$(readlink "$bracket_page")" = test.1 ] ||
  fail "$bracket_page is not a link to test.1"
grep -q '^\.TH TEST 1' "$bracket_page" || fail "$bracket_page does not lead to the test page"
echo data > "$prefix/source"
"$prefix/bin/install" -D -m 640 "$prefix/source" "$prefix/out/dir/file"
[ "$(stat -c %a "$prefix/out/dir/file")" = 640 ] || fail "installed install does not work"
version=$("$prefix/bin/install" --version)
[[ ${version%%$'\n'*} == 'install ('* ]] || fail "bad --version"

manifest=$build/install_manifest.txt
outside=$(grep -v "^$prefix/" "$manifest" || true)
[ -z "$outside" ] || fail "$manifest names files outside $prefix: $outside"
xargs rm < "$manifest"
left=$(cd "$prefix" && find . ! -type d | sort | tr '\n' ' ')
[ "$left" = "./out/dir/file ./source " ] || fail "left after uninstalling: $left"
echo "install_packaging: ok"
