#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Stages the client project of tests/client with `make install DESTDIR=...`
# using the built install program (and a stand-in strip program), then checks
# the staged tree: files, contents and modes; a second run leaves the
# unchanged configuration file alone (-C) and backs up the replaced NEWS (-b).
# Usage: make_client.sh BUILD_DIR
set -euo pipefail

build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
install_program=$build/bin/install

fail() { echo "make_client: $*" >&2; exit 1; }
command -v make >/dev/null || fail "make is needed"
command -v cc >/dev/null || fail "a C compiler (cc) is needed"
[ -x "$install_program" ] || fail "no $install_program"

work=$(mktemp -d /tmp/marl-client-XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$here/../client" "$work/src"
mkdir "$work/bin"
cat > "$work/bin/fake-strip" <<STRIP
#!/bin/sh
printf '%s\n' "\$*" >> "$work/strip.log"
printf 'stripped\n' >> "\$1"
STRIP
chmod 755 "$work/bin/fake-strip"

stage=$work/stage
stage_it() {
  make -s -C "$work/src" install DESTDIR="$stage" PREFIX=/usr \
    INSTALL="$install_program" STRIP_PROGRAM="$work/bin/fake-strip" > "$work/make.out" 2>&1 ||
    { cat "$work/make.out" >&2; fail "make install failed"; }
}

expect_mode() {  # expect_mode MODE PATH
  local got
  got=$(stat -c %a "$stage$2") || fail "missing $2"
  [ "$got" = "$1" ] || fail "$2 has mode $got, not $1"
}
expect_same() {  # expect_same STAGED SOURCE
  cmp -s "$stage$1" "$work/src/$2" || fail "$1 differs from $2"
}

stage_it
for dir in /usr/bin /usr/share/hello /usr/share/man /usr/share/man/man1 /usr/etc \
           /usr/share/doc /usr/share/doc/hello; do
  [ -d "$stage$dir" ] || fail "no directory $dir"
  expect_mode 755 "$dir"
done
expect_mode 755 /usr/bin/hello
expect_mode 644 /usr/share/hello/greeting.txt
expect_mode 644 /usr/share/hello/farewell.txt
expect_mode 644 /usr/share/man/man1/hello.1
expect_mode 644 /usr/etc/hello.conf
expect_mode 644 /usr/share/doc/hello/NEWS
expect_same /usr/share/hello/greeting.txt data/greeting.txt
expect_same /usr/share/hello/farewell.txt data/farewell.txt
expect_same /usr/share/man/man1/hello.1 hello.1
expect_same /usr/etc/hello.conf hello.conf
expect_same /usr/share/doc/hello/NEWS NEWS
[ "$(cat "$work/strip.log")" = "$stage/usr/bin/hello" ] || fail "strip was run as: $(cat "$work/strip.log")"
tail -n 1 "$stage/usr/bin/hello" | grep -qx stripped || fail "the staged program was not stripped"
[ -e "$stage/usr/share/doc/hello/NEWS~" ] && fail "a backup appeared on the first run"

# Second run: an unchanged configuration file stays as it is; NEWS changed
# and its old staged copy becomes NEWS~.
touch -d '2001-02-03 04:05:06' "$stage/usr/etc/hello.conf"
conf_before=$(stat -c '%i %Y' "$stage/usr/etc/hello.conf")
cp "$work/src/NEWS" "$work/old-NEWS"
printf 'hello 1.1: second release\n' >> "$work/src/NEWS"
stage_it
[ "$(stat -c '%i %Y' "$stage/usr/etc/hello.conf")" = "$conf_before" ] ||
  fail "-C rewrote the unchanged configuration file"
expect_same /usr/share/doc/hello/NEWS NEWS
cmp -s "$stage/usr/share/doc/hello/NEWS~" "$work/old-NEWS" || fail "NEWS~ is not the old NEWS"
[ "$(wc -l < "$work/strip.log")" = 2 ] || fail "strip ran $(wc -l < "$work/strip.log") times"
echo "make_client: ok"
