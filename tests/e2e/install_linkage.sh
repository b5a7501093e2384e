#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install is not linked against libselinux (nor, through it, libpcre2-8): it
# loads the library at run time, and only when SELinux can be on. The binary
# names the library for packaging tools in a .note.dlopen note (owner FDO,
# type 0x407c0c0a, a JSON descriptor) that strip leaves in place.
#   usage: tests/e2e/install_linkage.sh BUILD-DIR
# Exits 77 (skipped) when readelf, strip or ldd is missing.
set -euo pipefail
source "$(dirname "$0")/../support/linkage.sh" "$1" marl-install-linkage

libraries=$(ldd "$program")
for library in libselinux libpcre2-8; do
  grep -q "$library" <<<"$libraries" && fail "ldd $program lists $library"
done

# Loading on first use adds no start-up work: one .init_array entry (8
# bytes), the C start-up files' own. Sanitizer and coverage builds add their
# own.
dynamic=$(readelf -d "$program")
symbols=$(nm "$program" 2>/dev/null || true)
if ! grep -q 'NEEDED.*libasan' <<<"$dynamic" && ! grep -q ' __gcov_merge_add$' <<<"$symbols"; then
  size=$(readelf -W -S "$program" | awk '$2 == ".init_array" { print $6 }')
  if [ -n "$size" ] && [ $((16#$size)) -gt 8 ]; then
    fail "$program has $((16#$size / 8)) start-up constructors"
  fi
fi

metadata='[{"feature":"selinux","description":"Security contexts of installed files on SELinux systems","priority":"recommended","soname":["libselinux.so.1"]}]'
# check_note BINARY: the note is there, allocated, and carries the metadata.
check_note() {
  local binary=$1 notes
  # (readelf 2.40 exits 1 after printing notes of a type it does not know.)
  notes=$(readelf -W --notes "$binary" || true)
  # Older readelf names the type by number and leaves the descriptor out;
  # newer ones name it and print the JSON.
  # (Each list is taken whole first: grep -q at the end of a pipe could cut
  # the writer short, which pipefail reports as a failure.)
  local section strings
  section=$(grep -A6 "^Displaying notes found in: .note.dlopen" <<<"$notes" || true)
  grep -qE '(^|[[:space:]])FDO +0x00000096[[:space:]]+(Unknown note type: \(0x407c0c0a\)|FDO_DLOPEN_METADATA)' <<<"$section" ||
    fail "readelf --notes $binary shows no FDO dlopen note in .note.dlopen"
  if grep -q '"feature"' <<<"$notes"; then
    grep -qF "$metadata" <<<"$notes" || fail "readelf --notes $binary shows other metadata"
  fi
  # The descriptor follows its note's 12-byte header and 4-byte owner name,
  # wherever the linker put the note among the section's others.
  strings=$(readelf -p .note.dlopen "$binary")
  grep -qE "^  \[ *[0-9a-f]+\]  $(sed 's/[][\\.*^$]/\\&/g' <<<"$metadata")\$" <<<"$strings" ||
    fail "the .note.dlopen descriptor of $binary is not the expected JSON"
  section=$(readelf -W -S "$binary")
  grep -qE '\.note\.dlopen +NOTE +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ 00 +A ' <<<"$section" ||
    fail ".note.dlopen of $binary is not an allocated note section"
}
check_note "$program"
strip -o "$scratch/install" "$program"
check_note "$scratch/install"

# Without SELinux (no selinuxfs anywhere) the library is never loaded; with
# the libselinux test double preloaded it is, for the text operations the
# double leaves to it.
echo data > "$scratch/source"
loads() { LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c 'file=libselinux\.so\.1 ' || true; }
if [ -e /sys/fs/selinux ] || [ -e /selinux ] || grep -qw selinuxfs /proc/mounts; then
  echo "a selinuxfs may be mounted here: loading without SELinux not checked"
else
  [ "$(loads "$program" "$scratch/source" "$scratch/a")" = 0 ] ||
    fail "install loads libselinux on a system without SELinux"
  [ "$(cat "$scratch/a")" = data ] || fail "install without libselinux did not copy"
fi
[ "$(loads env LD_PRELOAD="$build/fakes/libselinux_double.so" \
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 "$program" "$scratch/source" "$scratch/b")" != 0 ] ||
  fail "install with the test double does not load libselinux"

[ $status -eq 0 ] && echo "ok: $program loads libselinux at run time and names it in .note.dlopen"
exit $status
