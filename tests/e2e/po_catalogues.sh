#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every catalogue named in po/LINGUAS is complete and well formed: it has
# every message of po/marlstone.pot, translated, none fuzzy, and passes
# `msgfmt --check` (format strings, header); and it keeps to its words
# (tests/e2e/po_terms.py: one word for owner, where python3 is there).
#   usage: tests/e2e/po_catalogues.sh BUILD-DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v msgfmt >/dev/null || { echo "skipped: msgfmt is missing (package gettext)"; exit 77; }

status=0
while read -r language; do
  case "$language" in ''|'#'*) continue ;; esac
  po=$top/po/$language.po
  if ! msgcmp "$po" "$top/po/marlstone.pot"; then
    echo "FAIL: $language.po lacks translations of messages of the template" >&2
    status=1
  fi
  if ! statistics=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$po" 2>&1); then
    echo "FAIL: msgfmt --check rejects $language.po: $statistics" >&2
    status=1
  elif grep -Eq 'fuzzy|untranslated' <<<"$statistics"; then
    echo "FAIL: $language.po: $statistics" >&2
    status=1
  else
    echo "ok: $language.po: $statistics"
  fi
  if command -v python3 >/dev/null && ! python3 "$top/tests/e2e/po_terms.py" "$po"; then
    echo "FAIL: $language.po uses more than one word for a term" >&2
    status=1
  fi
done < "$top/po/LINGUAS"
exit $status
