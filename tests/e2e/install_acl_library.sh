#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install is not linked against libacl: it loads the library at run time,
# for the first new file that inherited an access control list from its
# directory's default list. The binary names the library for packaging
# tools in a .note.dlopen note (owner FDO, type 0x407c0c0a, a JSON
# descriptor) that strip leaves in place.
#   usage: tests/e2e/install_acl_library.sh BUILD-DIR
# Exits 77 (skipped) when readelf, strip or ldd is missing.
set -euo pipefail
source "$(dirname "$0")/../support/linkage.sh" "$1" marl-install-acl

# Output is read into a variable before it is searched: under pipefail,
# `grep -q` leaving a pipe early can kill the writer with SIGPIPE and fail
# the pipeline although the line was found.
libraries=$(ldd "$program")
grep -q 'libacl' <<<"$libraries" && fail "ldd $program lists libacl"

metadata='{"feature":"acl","description":"Resetting access control lists that new files inherit","priority":"recommended","soname":["libacl.so.1"]}'
# check_note BINARY: an allocated .note.dlopen section whose notes include
# the libacl entry (other dependencies may have notes of their own there).
check_note() {
  local binary=$1
  local sections strings
  sections=$(readelf -W -S "$binary")
  grep -qE '\.note\.dlopen +NOTE +[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ 00 +A ' <<<"$sections" ||
    fail ".note.dlopen of $binary is not an allocated note section"
  strings=$(readelf -p .note.dlopen "$binary")
  grep -qF "[$metadata]" <<<"$strings" ||
    fail "the .note.dlopen section of $binary has no libacl entry"
}
check_note "$program"
strip -o "$scratch/install" "$program"
check_note "$scratch/install"

# A file without an inherited list needs no library; one with an inherited
# list loads it and loses the list.
echo data > "$scratch/source"
mkdir "$scratch/plain" "$scratch/inherit"
loads() { LD_DEBUG=files "$@" 2>&1 >/dev/null | grep -c 'file=libacl\.so\.1 .*dynamically loaded' || true; }
[ "$(loads "$program" -t "$scratch/plain" "$scratch/source")" = 0 ] ||
  fail "install loads libacl for a directory without a default ACL"
[ "$(cat "$scratch/plain/source")" = data ] || fail "install without libacl did not copy"
if command -v setfacl >/dev/null && command -v getfacl >/dev/null &&
   setfacl -d -m u:nobody:rwx "$scratch/inherit" 2>/dev/null; then
  [ "$(loads "$program" -t "$scratch/inherit" "$scratch/source")" = 1 ] ||
    fail "install does not load libacl for a file that inherited a list"
  acl=$(getfacl -c "$scratch/inherit/source" 2>/dev/null)
  grep -q nobody <<<"$acl" &&
    fail "the inherited list was not reset"
else
  echo "setfacl or default ACLs missing here: loading with a default ACL not checked"
fi

[ $status -eq 0 ] && echo "ok: $program loads libacl at run time and names it in .note.dlopen"
exit $status
