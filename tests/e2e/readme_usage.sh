#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Usage examples of README.md work as written: the indented lines of that
# section are run with bash -e in a scratch directory in which `build` leads
# to BUILD-DIR, with TMPDIR there too, so that the examples' `mktemp -d`
# prefix is scratch as well. Then the files they install are checked.
#   usage: tests/e2e/readme_usage.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; status=1; }

scratch=$(mktemp -d /tmp/marl-readme-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/work" "$scratch/tmp"
ln -s "$build" "$scratch/work/build"
# The code lines of the Usage section: indented by four spaces.
sed -n '/^## Usage$/,/^## /{/^    /s/^    //p}' "$top/README.md" > "$scratch/usage.sh"
[ -s "$scratch/usage.sh" ] || { echo "FAIL: README.md has no Usage examples" >&2; exit 1; }

status=0
(cd "$scratch/work" && TMPDIR="$scratch/tmp" bash -eu "$scratch/usage.sh") \
  > "$scratch/out" 2> "$scratch/err" || fail "the examples stopped with status $?"
[ -s "$scratch/err" ] && fail "the examples wrote to standard error: $(cat "$scratch/err")"

prefix=$(find "$scratch/tmp" -mindepth 1 -maxdepth 1 -type d)
[ "$(wc -l <<<"$prefix")" = 1 ] && [ -n "$prefix" ] || { fail "no single scratch prefix: $prefix"; exit 1; }
head -n 3 "$scratch/out" | diff - <(printf 'regular file\n0\nempty name\n') >&2 || fail "output of the test examples"
tail -n 2 "$scratch/out" | diff - <(printf 'config.txt\nconfig.txt.old\n') >&2 || fail "output of ls"
grep -c "^build/bin/install: creating directory " "$scratch/out" | grep -qx 3 || fail "install -d -v did not tell of 3 directories"

# check NAME MODE [CONTENT]: a regular file (or directory) under the prefix.
check() {
  local path=$prefix/$1
  [ -e "$path" ] || { fail "no $1"; return; }
  [ "$(stat -c %a "$path")" = "$2" ] || fail "$1 has mode $(stat -c %a "$path"), not $2"
  [ $# -lt 3 ] || [ "$(cat "$path")" = "$3" ] || fail "$1 holds $(cat "$path")"
}
check share/doc/marlstone/notes.txt 644 'Some notes.'
check share/man/man1/hello.1 644 '.TH HELLO 1'
check share/man/man1/world.1 644 '.TH WORLD 1'
check bin/test 755
cmp -s "$prefix/bin/test" "$build/bin/test" || fail "bin/test is not a copy of build/bin/test"
check srv/data/incoming 750
check etc/app/config.txt 644 'port = 8081'
check etc/app/config.txt.old 644 'port = 8080'
[ $status -eq 0 ] && echo "ok: the Usage examples of README.md run as written"
exit $status
