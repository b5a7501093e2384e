#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion of install, test and "[", driven as bash drives it:
# COMP_WORDS and COMP_CWORD set (with "=" a word of its own, as bash splits
# by default, and inside the word), the completion function called, the
# replies compared; and every long option of install --help completed, so
# that no option added later is missed. bash alone is needed (no
# bash-completion package).
#   usage: tests/e2e/bash_completion.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
install_completion=$build/completion/install
test_completion=$build/completion/test
for file in "$install_completion" "$test_completion" "$build/completion/["; do
  [ -f "$file" ] || { echo "FAIL: no completion file $file" >&2; exit 1; }
done
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir -p dir/sub directory
: > file.txt
: > dir/a
# shellcheck source=/dev/null
source "$install_completion"
# shellcheck source=/dev/null
source "$build/completion/["

# replies FUNCTION WORD...: the replies for the last word, one a line, sorted.
replies() {
  local function=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  "$function" || true
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}
failures=0
# check EXPECTED FUNCTION WORD...: the replies are EXPECTED (lines joined by spaces).
check() {
  local expected=$1 got
  shift
  got=$(replies "$@" | paste -sd ' ')
  if [ "$got" != "$expected" ]; then
    echo "FAIL: ${*:2}: expected '$expected', got '$got'" >&2
    failures=$((failures + 1))
  fi
}
i=_marl_complete_install
t=_marl_complete_test
check "--backup --backup=" $i install --back
check "numbered" $i install --backup = nu
check "--backup=numbered" $i install --backup=nu
check "existing" $i install --backup = e
check "sha256 sha512" $i install --digest = ""
check "--digest=sha512" $i install --digest=sha5
check "128" $i install --jobs = 12
check "1 128 16" $i install --jobs = 1
check "dir directory" $i install -t d
check "dir directory" $i install --target-directory = d
check "dir directory" $i install --target-directory d
check "dir directory file.txt" $i install -m 644 ""
check "file.txt" $i install -D fi
check "dir/a dir/sub" $i install -C dir/
check "" $i install -m 6
check "root" $i install -o roo
check "--compare --complete-metalog" $i install --com
# Every long option of the help, with its "=" where it takes a value.
help_options=$(LC_ALL=C "$build/bin/install" --help |
  sed -n 's/^  *\(-[A-Za-z], \)\{0,1\}\(--[a-z][a-z0-9-]*\)\(\[\{0,1\}=\)\{0,1\}.*/\2\3/p' |
  sed 's/\[=$//' | LC_ALL=C sort -u)
[ -n "$help_options" ] || { echo "FAIL: no long option read from install --help" >&2; exit 1; }
offered=$(replies $i install -- ; replies $i install --)
while read -r option; do
  grep -qxF -- "$option" <<<"$offered" || {
    echo "FAIL: install --help names $option, which is not completed" >&2
    failures=$((failures + 1))
  }
done <<<"$help_options"

check "-ef -eq" $t test x -e
check "file.txt" $t test -f fi
check "dir/a dir/sub" $t test -d dir/
check "" $t test -n ""
check "--help --version" $t test --
check "--help --version" $t "[" --
check "]" $t "[" -n x "]"
check "-eq" $t test 1 -eq
check "!=" $t test a "!="
[ $failures -eq 0 ] || exit 1
echo "ok: install, test and [ complete as expected"
