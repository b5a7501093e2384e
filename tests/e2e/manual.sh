#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The built Texinfo manual BUILD/doc/marlstone.info has a node for each
# program, and the node that `install --help` points to is one of them; its
# Top node reads cleanly.
#   usage: tests/e2e/manual.sh BUILD-DIR
set -euo pipefail
build=$1
manual=$build/doc/marlstone.info
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$manual" ] || fail "$manual was not built"

# An Info node starts with a line "File: NAME,  Node: NODE,  ..." after a
# 0x1f byte.
has_node() { grep -aq "^File: marlstone\.info,  Node: $1," "$manual"; }

for node in 'test invocation' 'install invocation' 'Backup files' 'Mode language'; do
  has_node "$node" || fail "no node '$node' in $manual"
done

# The Top node introduces the manual once, and addresses stand in one pair
# of angle brackets.
top_node=$(sed -n '/^File: marlstone\.info,  Node: Top,/,/\x1f/p' "$manual")
[ "$(grep -c 'This manual documents' <<<"$top_node")" = 1 ] ||
  fail "the Top node does not introduce the manual exactly once"
if grep -aq '<<\|>>' "$manual"; then fail "doubled angle brackets: $(grep -a '<<\|>>' "$manual")"; fi

pointer=$(LC_ALL=C "$build/bin/install" --help | sed -n "s/^or available locally via: info '(marlstone) \(.*\)'\$/\1/p")
[ "$pointer" = 'install invocation' ] || fail "install --help points to '$pointer'"
has_node "$pointer" || fail "install --help points to a missing node"

if command -v info >/dev/null; then
  node_text=$(info -f "$manual" -n "$pointer" -o - 2>/dev/null || true)
  grep -q 'copy files into place' <<<"$node_text" ||
    fail "info cannot open the node '$pointer'"
fi
echo "ok: $manual has the nodes of both programs"
