#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A real autotools and libtool project (tests/autotools-client: a shared
# library with its .so links, a static library of libtool's and a plain
# one, a program, headers, data, a manual page and a directory made by
# mkdir -p), packaged twice with our install: by root, `make install
# DESTDIR=root`, and by nobody, staged with -U and a metalog (INSTALL and
# MKDIR_P set to our install), the metalog completed from the stage, the
# archive made by bsdtar from it. The two must hold the same entries:
# names, types, owners, groups, modes with set-ID bits, link targets, sizes
# and contents.
#   usage: tests/e2e/install_autotools_stage.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "not root: the reference install is root's, the staging one nobody's"
for tool in autoreconf automake libtoolize make cc bsdtar python3 setpriv; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (packages autoconf, automake, libtool, make, gcc, libarchive-tools, python3, util-linux)"
done

scratch=$(mktemp -d /tmp/marl-autotools-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
install=$build/bin/install
umask 022
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
as_nobody() { setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$@"; }

# The project, made ready as a packager gets it, then built.
cp -r "$here/../autotools-client" "$scratch/src"
cd "$scratch/src"
{ autoreconf -fi && ./configure --prefix=/usr INSTALL="$install -c" && make; } > "$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log" >&2; echo "FAIL: the project does not build" >&2; exit 1; }
chown -R nobody:nogroup "$scratch/src"

# The reference: root installs, with our install as INSTALL.
make install DESTDIR="$scratch/root" INSTALL="$install -c" > "$scratch/root.log" 2>&1 ||
  { cat "$scratch/root.log" >&2; echo "FAIL: make install as root" >&2; exit 1; }

# The package: nobody stages, records, completes and archives.
mkdir "$scratch/stage" "$scratch/out"
chown nobody:nogroup "$scratch/stage" "$scratch/out"
meta=$scratch/out/METALOG
staging="$install -U --metalog=$meta --destdir=$scratch/stage"
as_nobody make install DESTDIR="$scratch/stage" INSTALL="$staging -c" MKDIR_P="$staging -d" \
  > "$scratch/stage.log" 2>&1 ||
  { cat "$scratch/stage.log" >&2; echo "FAIL: make install as nobody" >&2; exit 1; }
as_nobody $staging --complete-metalog || fail "install --complete-metalog"
(cd "$scratch/stage" && as_nobody bsdtar -cf "$scratch/out/pkg.tar" @"$meta") ||
  fail "bsdtar could not read the completed metalog"
(cd "$scratch/root" && bsdtar -cf "$scratch/root.tar" .) || fail "bsdtar could not archive the root install"

python3 - "$scratch/root.tar" "$scratch/out/pkg.tar" <<'PY' || fail "the package differs from the root install"
import sys, tarfile
def entries(archive):
    found = {}
    with tarfile.open(archive) as tar:
        for member in tar:
            name = member.name.rstrip("/")
            if name in (".", ""):
                continue
            kind = "dir" if member.isdir() else "file" if member.isfile() else "link" if member.issym() else "hard" if member.islnk() else "other"
            data = tar.extractfile(member).read() if member.isfile() else None
            found[name] = (kind, member.uname, member.gname, oct(member.mode), member.linkname, member.size if member.isfile() else 0, data)
    return found
reference, package = entries(sys.argv[1]), entries(sys.argv[2])
differences = 0
for name in sorted(set(reference) | set(package)):
    if reference.get(name) != package.get(name):
        differences += 1
        short = lambda e: e if e is None else e[:6] + (("%d bytes" % len(e[6])) if e[6] is not None else None,)
        print("%s: root install %r, package %r" % (name, short(reference.get(name)), short(package.get(name))), file=sys.stderr)
kinds = {}
for entry in reference.values():
    kinds[entry[0]] = kinds.get(entry[0], 0) + 1
print("entries: %d (%s), differences: %d" % (len(reference), ", ".join("%d %s" % (n, k) for k, n in sorted(kinds.items())), differences))
needed = ["./usr/lib/libfixture.so", "./usr/lib/libfixture.so.2", "./usr/lib/libfixture.a", "./usr/lib/libplain.a",
          "./usr/bin/fixture-tool", "./usr/include/fixture.h", "./usr/var/lib/fixture/cache"]
missing = [name for name in needed if name not in reference]
if missing:
    print("the root install lacks %r: the fixture is not what it should be" % missing, file=sys.stderr)
sys.exit(0 if differences == 0 and not missing else 1)
PY
[ $status -eq 0 ] && echo "ok: the package staged by nobody equals the root install"
exit $status
