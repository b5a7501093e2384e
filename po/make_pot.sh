#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the message template of the marlstone text domain, extracted from
# the program and library sources (unit tests left out), to OUTPUT (by
# default po/marlstone.pot beside this script).
#   usage: po/make_pot.sh [OUTPUT]
# The keywords are those of lib/i18n.h (_, N_ and NP_, whose first argument
# is a message context) and lib/quote.cc's
# quote_mark, whose message ids "`" and "'" are the opening and closing
# quotation marks of the locale quoting style.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
output=${1:-$top/po/marlstone.pot}
case "$output" in /*) ;; *) output=$PWD/$output ;; esac
cd "$top"

version=$(sed -n 's/^project(marlstone VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
sources=()
for file in lib/*.h lib/*.cc src/*/*.h src/*/*.cc; do
  case "$file" in *_test.cc) continue ;; esac
  sources+=("$file")
done

xgettext --language=C++ --from-code=UTF-8 \
  --keyword=_ --keyword=N_ --keyword=NP_:1c,2 --keyword=quote_mark:1 \
  --add-comments=TRANSLATORS: --add-location=file \
  --package-name=marlstone --package-version="$version" \
  --copyright-holder="the marlstone developers" \
  --msgid-bugs-address="https://marlstone.example/translations/" \
  --output="$output" "${sources[@]}"
