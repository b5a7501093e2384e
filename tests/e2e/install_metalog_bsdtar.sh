#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Unprivileged packaging with a real archiver: a small tree is staged by an
# ordinary user (nobody, when the tests run as root) with -U -M meta
# --destdir=stage, then bsdtar, run by the same user in the staging
# directory, makes an archive from the metalog. Its entries must have the
# recorded types, owners, groups, modes (set-ID bits included), sizes and
# contents; names with a space, a newline, "#", a backslash and UTF-8 come
# through as they are. Then 64 runs in parallel append to one metalog: one
# whole line each.
#   usage: tests/e2e/install_metalog_bsdtar.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
skip() { echo "skipped: $*"; exit 77; }
command -v bsdtar >/dev/null || skip "bsdtar is missing (package libarchive-tools)"
command -v python3 >/dev/null || skip "python3 is missing"
getent group adm >/dev/null || skip "the system has no group adm"

scratch=$(mktemp -d /tmp/marl-metalog-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || skip "setpriv is missing (package util-linux)"
  chown nobody:nogroup "$scratch"
  as_user() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }
else
  as_user() { "$@"; }
fi
install=$build/bin/install
cd "$scratch"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The sources, readable by the acting user.
printf '#!/bin/sh\necho prog\n' > prog
printf 'setting = 1\n' > prog.conf
names=('with space' $'new\nline' '#hash' 'back\slash' 'ünïcødé-€' $'all of # \\ \n€')
for i in "${!names[@]}"; do printf 'doc %s\n' "$i" > "doc$i"; done

stage() { as_user "$install" -U -M meta --destdir=stage "$@" || fail "install $*"; }
stage -D -o root -g root -m 4755 prog stage/usr/bin/prog
stage -D -m 644 prog.conf stage/etc/prog/prog.conf
stage -d -m 750 -o root -g adm stage/var/log/prog
stage -d -m 2775 -g adm stage/srv/shared
stage -D -m 644 -t stage/usr/share/doc/prog doc0
for i in "${!names[@]}"; do
  stage -m 644 "doc$i" "stage/usr/share/doc/prog/${names[$i]}"
done
# Nothing was given away: the acting user owns what it staged.
[ "$(stat -c %U:%a stage/usr/bin/prog)" = "$(as_user id -un):4755" ] ||
  fail "stage/usr/bin/prog is $(stat -c %U:%a stage/usr/bin/prog)"

(cd stage && as_user bsdtar -cf ../pkg.tar @../meta) || fail "bsdtar could not read the metalog"

# The archive's entries, compared with what was asked for.
python3 - pkg.tar "${names[@]}" <<'PY' || fail "the archive differs"
import sys, tarfile
archive, names = sys.argv[1], sys.argv[2:]
def directory(uname="root", gname="root", mode=0o755):
    return ("dir", uname, gname, mode, 0, None)
def file(source, mode=0o644, uname="root", gname="root"):
    data = open(source, "rb").read()
    return ("file", uname, gname, mode, len(data), data)
expected = {
    "./usr": directory(), "./usr/bin": directory(),
    "./usr/bin/prog": file("prog", 0o4755),
    "./etc": directory(), "./etc/prog": directory(),
    "./etc/prog/prog.conf": file("prog.conf"),
    # The parents -d makes are recorded as -D records its directories:
    # with the run's owner and group.
    "./var": directory(gname="adm"), "./var/log": directory(gname="adm"),
    "./var/log/prog": directory(gname="adm", mode=0o750),
    "./srv": directory(gname="adm"),
    "./srv/shared": directory(gname="adm", mode=0o2775),
    "./usr/share": directory(), "./usr/share/doc": directory(),
    "./usr/share/doc/prog": directory(),
    "./usr/share/doc/prog/doc0": file("doc0"),
}
for i, name in enumerate(names):
    expected["./usr/share/doc/prog/" + name] = file("doc%d" % i)
found = {}
with tarfile.open(archive) as tar:
    for member in tar:
        kind = "dir" if member.isdir() else "file" if member.isfile() else "other"
        data = tar.extractfile(member).read() if member.isfile() else None
        found[member.name] = (kind, member.uname, member.gname, member.mode, member.size, data)
ok = True
for name in sorted(set(expected) | set(found)):
    if expected.get(name) != found.get(name):
        print("%r: expected %r, found %r" % (name, expected.get(name), found.get(name)), file=sys.stderr)
        ok = False
sys.exit(0 if ok else 1)
PY

# 64 runs at once append to one metalog: every line whole, one per file.
mkdir -p pstage/dir
chmod -R a+rwx pstage
printf abc > abc
long=$(printf 'x%.0s' $(seq 200))
pids=()
for i in $(seq -w 1 64); do
  as_user "$install" -U -M par.meta --destdir=pstage --digest=sha256 -m 644 abc \
    "pstage/dir/file-$i-$long" & pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || fail "a parallel run failed"; done
digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
expected_lines=$(for i in $(seq -w 1 64); do
  echo "./dir/file-$i-$long type=file uname=root gname=root mode=0644 size=3 sha256digest=$digest"
done)
diff <(sort par.meta) <(echo "$expected_lines") >&2 || fail "the parallel metalog is not one whole line per file"
(cd pstage && as_user bsdtar -cf ../par.tar @../par.meta) || fail "bsdtar could not read the parallel metalog"
[ "$(bsdtar -tf par.tar | wc -l)" = 64 ] || fail "the parallel archive does not hold 64 entries"

# Digests, tags and reproducible times: SHA-512 digests match Python's
# hashlib, and bsdtar reads every line back, taking each entry's time from
# the line: the file's own (-p) when earlier than SOURCE_DATE_EPOCH, else
# the epoch, directories included.
head -c 100000 /dev/urandom > random.bin
printf '' > empty
touch -d @1000000000 random.bin
epoch=1500000000
for digest in sha256 sha512; do
  rm -rf rstage "r$digest.meta"
  SOURCE_DATE_EPOCH=$epoch as_user "$install" -U -M "r$digest.meta" --destdir=rstage --digest=$digest \
    --tags=package=base -p -D -m 644 random.bin empty abc -t rstage/usr/share/r ||
    fail "install --digest=$digest"
  (cd rstage && as_user bsdtar -cf "../r$digest.tar" @"../r$digest.meta") ||
    fail "bsdtar could not read the $digest metalog"
  python3 - "r$digest.meta" "r$digest.tar" $digest $epoch <<'PY' || fail "the $digest metalog or its archive"
import hashlib, os, sys, tarfile
meta, archive, digest, epoch = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
ok = True
def check(what, found, expected):
    global ok
    if found != expected:
        print("%s: found %r, expected %r" % (what, found, expected), file=sys.stderr)
        ok = False
lines = [line.split() for line in open(meta)]
check("names", [fields[0] for fields in lines],
      ["./usr", "./usr/share", "./usr/share/r", "./usr/share/r/random.bin", "./usr/share/r/empty", "./usr/share/r/abc"])
for fields in lines:
    keywords = dict(field.split("=", 1) for field in fields[1:])
    check(fields[0] + " tags", keywords.get("tags"), "package=base")
    if keywords["type"] == "file":
        data = open(fields[0].replace("./usr/share/r/", ""), "rb").read()
        check(fields[0] + " digest", keywords.get(digest + "digest"), hashlib.new(digest, data).hexdigest())
        own = os.stat(fields[0].replace("./usr/share/r/", "")).st_mtime_ns
        expected = min(own, epoch * 10**9)
        check(fields[0] + " time", keywords.get("time"), "%d.%09d" % divmod(expected, 10**9))
    else:
        check(fields[0] + " time", keywords.get("time"), "%d.000000000" % epoch)
with tarfile.open(archive) as tar:
    for member in tar:
        source = member.name.replace("./usr/share/r/", "")
        expected = min(int(os.stat(source).st_mtime), epoch) if member.isfile() else epoch
        check(member.name + " archived time", int(member.mtime), expected)
        if member.isfile():
            check(member.name + " archived data", tar.extractfile(member).read(), open(source, "rb").read())
sys.exit(0 if ok else 1)
PY
done

[ $status -eq 0 ] && echo "ok: staged as $(as_user id -un), archived by bsdtar from the metalog"
exit $status
