#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The committed message template po/marlstone.pot holds exactly the messages
# of the sources: it is regenerated into a scratch file with po/make_pot.sh
# and the two sets of message ids are compared both ways. When this fails,
# run `cmake --build BUILD --target update-po` and translate what is new.
#   usage: tests/e2e/po_template.sh BUILD-DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v xgettext >/dev/null || { echo "skipped: xgettext is missing (package gettext)"; exit 77; }

scratch=$(mktemp -d /tmp/marl-pot-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
bash "$top/po/make_pot.sh" "$scratch/sources.pot"

status=0
# msgcmp DEF REF: every message id of REF is in DEF.
if ! msgcmp --use-untranslated "$top/po/marlstone.pot" "$scratch/sources.pot" 2>"$scratch/missing"; then
  echo "FAIL: messages of the sources missing from po/marlstone.pot:" >&2
  cat "$scratch/missing" >&2
  status=1
fi
if ! msgcmp --use-untranslated "$scratch/sources.pot" "$top/po/marlstone.pot" 2>"$scratch/stale"; then
  echo "FAIL: messages of po/marlstone.pot no longer in the sources:" >&2
  cat "$scratch/stale" >&2
  status=1
fi
[ $status -eq 0 ] && echo "ok: po/marlstone.pot matches the messages of the sources"
exit $status
