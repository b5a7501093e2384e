#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Debian package built the README's way, with the distribution's flags:
# configured for /usr with the flags `dpkg-buildflags` gives (all hardening),
# the programs under the prefix marl- (beside the system's own), installed
# with `cmake --install --strip` into a staging directory; the files a
# package adds by hand (control file with the dependencies dpkg-shlibdeps
# finds, copyright, changelog, compressed pages and manual, as debhelper
# would make them); built with dpkg-deb; then lintian must report no error
# and no warning.
#   usage: tests/e2e/debian_package.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
for tool in dpkg-deb dpkg-buildflags dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null || skip "$tool is missing (packages dpkg-dev, lintian)"
done
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
c_compiler=$(sed -n 's/^CMAKE_C_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")

scratch=$(mktemp -d /tmp/marl-deb-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n 's/^project(marlstone VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
arch=$(dpkg --print-architecture)
flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)
{
  eval "$flags"
  cmake -S "$top" -B "$scratch/build" -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
    ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} ${c_compiler:+-DCMAKE_C_COMPILER="$c_compiler"} \
    -DMARL_TESTS=OFF -DMARL_BENCH=OFF -DMARL_PROGRAM_PREFIX=marl- \
    -DCMAKE_C_FLAGS="$CFLAGS $CPPFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS $CPPFLAGS" \
    -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" &&
  cmake --build "$scratch/build" -j 4 &&
  DESTDIR="$scratch/pkg" cmake --install "$scratch/build" --strip
} > "$scratch/log" 2>&1 || { cat "$scratch/log" >&2; echo "FAIL: the package build failed" >&2; exit 1; }

pkg=$scratch/pkg
doc=$pkg/usr/share/doc/marlstone
mkdir -p "$doc" "$pkg/DEBIAN"
# What debhelper adds: the copyright, a changelog, the pages and the manual
# compressed (links to pages pointing at the compressed names).
{
  echo "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
  echo "Upstream-Name: marlstone"
  echo
  echo "Files: *"
  echo "Copyright: the marlstone developers"
  echo "License: MIT"
  sed 's/^$/./; s/^/ /' "$top/LICENSE"
} > "$doc/copyright"
cat > "$scratch/changelog" <<CHANGES
marlstone ($version-1) unstable; urgency=medium

  * Package built by the packaging test.

 -- marlstone developers <maintainers@marlstone.example>  Tue, 05 Jan 2027 00:00:00 +0000
CHANGES
gzip -9n < "$scratch/changelog" > "$doc/changelog.Debian.gz"
gzip -9n < "$top/NEWS" > "$doc/changelog.gz"
find "$pkg/usr/share/man" -type f -name '*.1' -exec gzip -9n {} +
for link in $(find "$pkg/usr/share/man" -type l -name '*.1'); do
  target=$(readlink "$link")
  rm "$link"
  ln -s "$target.gz" "$link.gz"
done
gzip -9n "$pkg/usr/share/info/marlstone.info"

# The dependencies: the shared libraries the programs need, and the
# libraries they load at run time, recommended.
mkdir -p "$scratch/debian"
printf 'Source: marlstone\n\nPackage: marlstone\nArchitecture: any\n' > "$scratch/debian/control"
depends=$(cd "$scratch" && dpkg-shlibdeps -O "$pkg/usr/bin/marl-install" "$pkg/usr/bin/marl-test" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "FAIL: dpkg-shlibdeps found no dependency" >&2; exit 1; }
size=$(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
cat > "$pkg/DEBIAN/control" <<CONTROL
Package: marlstone
Version: $version-1
Architecture: $arch
Maintainer: marlstone developers <maintainers@marlstone.example>
Installed-Size: $size
Depends: $depends
Recommends: libacl1, libselinux1
Section: utils
Priority: optional
Homepage: https://marlstone.example/
Description: test and install utilities under the names marl-test and marl-install
 marl-test (also marl-[) evaluates a conditional expression and answers
 through its exit status; marl-install copies files into place with their
 mode, owner, group, times and SELinux context, makes backups, strips,
 leaves identical files alone and stages packages with an mtree metalog.
CONTROL
(cd "$pkg" && find usr -type f -exec md5sum {} + | sort -k2) > "$pkg/DEBIAN/md5sums"
deb=$scratch/marlstone_$version-1_$arch.deb
dpkg-deb --root-owner-group --build "$pkg" "$deb" > "$scratch/deb.log" 2>&1 ||
  { cat "$scratch/deb.log" >&2; echo "FAIL: dpkg-deb failed" >&2; exit 1; }
# (The fixture's changelog is a first upload without an ITP bug to close:
# that one tag is the test's, not the project's.)
report=$(lintian --tag-display-limit 0 --suppress-tags initial-upload-closes-no-bugs "$deb" 2>&1 || true)
echo "$report"
if grep -qE '^[EW]: ' <<<"$report"; then
  echo "FAIL: lintian reports errors or warnings" >&2
  exit 1
fi
echo "ok: $(basename "$deb") draws no lintian error or warning"
