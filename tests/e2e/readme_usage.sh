#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Usage examples of README.md work as written: the indented lines of that
# section are run with bash -e in a scratch directory in which `build` leads
# to BUILD-DIR, with TMPDIR there too, so that the examples' `mktemp -d`
# prefix is scratch as well. Then the files they install, the metalog and
# the archive made from it are checked.
#   usage: tests/e2e/readme_usage.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "FAIL: $*" >&2; status=1; }
command -v bsdtar >/dev/null ||
  { echo "skipped: bsdtar, which the packaging example runs, is missing (package libarchive-tools)"; exit 77; }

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
grep -x -A1 config.txt "$scratch/out" | diff - <(printf 'config.txt\nconfig.txt.old\n') >&2 || fail "output of ls"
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
# The packaging example: the metalog's lines, printed by cat, and the
# archive's listing.
metalog='./usr type=dir uname=root gname=root mode=0755
./usr/bin type=dir uname=root gname=root mode=0755
./usr/bin/hello type=file uname=root gname=root mode=4755 size=21
./usr/share type=dir uname=root gname=root mode=0755
./usr/share/man type=dir uname=root gname=root mode=0755
./usr/share/man/man1 type=dir uname=root gname=root mode=0755
./usr/share/man/man1/hello.1 type=file uname=root gname=root mode=0644 size=12'
diff <(cat "$prefix/meta") <(echo "$metalog") >&2 || fail "the metalog"
grep -qxF './usr/bin/hello type=file uname=root gname=root mode=4755 size=21' "$scratch/out" ||
  fail "cat did not print the metalog"
grep -qE '^-rwsr-xr-x +0 root +root +21 .* \./usr/bin/hello$' "$scratch/out" ||
  fail "the archive does not list ./usr/bin/hello as set-user-ID root: $(grep hello "$scratch/out")"
grep -qE '^-rw-r--r-- +0 root +root +12 .* \./usr/share/man/man1/hello\.1$' "$scratch/out" ||
  fail "the archive does not list hello.1 as root's"
# The recipe for a project's make install: the archive made from the
# completed metalog holds every entry, as root's with the modes on disk, the
# link as a link, and the epoch as every time.
python3 - "$prefix/pkg.tar" <<'PY' || fail "the archive of the staged project"
import sys, tarfile
expected = {
    "./usr": ("dir", 0o755, ""), "./usr/lib": ("dir", 0o755, ""),
    "./usr/lib/libhello.so.1": ("file", 0o755, ""), "./usr/lib/libhello.so": ("link", 0o777, "libhello.so.1"),
    "./usr/lib/libhello.a": ("file", 0o644, ""),
    "./var": ("dir", 0o755, ""), "./var/lib": ("dir", 0o755, ""), "./var/lib/hello": ("dir", 0o755, ""),
}
found = {}
ok = True
with tarfile.open(sys.argv[1]) as tar:
    for m in tar:
        kind = "dir" if m.isdir() else "link" if m.issym() else "file" if m.isfile() else "other"
        found[m.name.rstrip("/")] = (kind, m.mode, m.linkname)
        if (m.uname, m.gname, int(m.mtime)) != ("root", "root", 1700000000):
            print("%s: %s %s %s" % (m.name, m.uname, m.gname, m.mtime), file=sys.stderr)
            ok = False
if found != expected:
    print("found %r" % found, file=sys.stderr)
    ok = False
sys.exit(0 if ok else 1)
PY
[ $status -eq 0 ] && echo "ok: the Usage examples of README.md run as written"
exit $status
