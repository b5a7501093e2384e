#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every catalogue named in po/LINGUAS is complete and well formed: it has
# every message of po/marlstone.pot, translated, none fuzzy, and passes
# `msgfmt --check` (format strings, header).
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
done < "$top/po/LINGUAS"
exit $status
