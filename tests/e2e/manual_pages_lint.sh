#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every manual page of man/ is clean for both formatters' checkers:
# `mandoc -T lint` (style messages included) and `groff -ww` (every warning)
# print nothing and succeed; and its formatted text has no doubled full stop.
#   usage: tests/e2e/manual_pages_lint.sh BUILD-DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
command -v mandoc >/dev/null || skip "mandoc is missing (package mandoc)"
command -v groff >/dev/null || skip "groff is missing (package groff)"

status=0
pages=("$top"/man/*.1)
[ -e "${pages[0]}" ] || { echo "FAIL: no manual page in $top/man" >&2; exit 1; }
for page in "${pages[@]}"; do
  name=${page#"$top"/}
  messages=$(cd "$top" && mandoc -T lint "$name" 2>&1) || messages+=${messages:+$'\n'}"(mandoc failed)"
  [ -z "$messages" ] || { echo "FAIL: mandoc -T lint $name:" >&2; echo "$messages" >&2; status=1; }
  messages=$(groff -ww -z -man "$page" 2>&1) || messages+=${messages:+$'\n'}"(groff failed)"
  [ -z "$messages" ] || { echo "FAIL: groff -ww $name:" >&2; echo "$messages" >&2; status=1; }
  # No sentence ends in two full stops once formatted (a quoted sentence
  # followed by the macro's own punctuation).
  doubled=$(groff -man -Tascii -P-bcou "$page" 2>/dev/null | grep -E '[^.]\.\.($|[^./])' || true)
  [ -z "$doubled" ] || { echo "FAIL: $name has a doubled full stop: $doubled" >&2; status=1; }
done
[ $status -eq 0 ] && echo "ok: ${#pages[@]} manual pages are clean for mandoc -T lint and groff -ww"
exit $status
