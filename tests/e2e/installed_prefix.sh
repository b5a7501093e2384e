#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A build configured for a scratch prefix, as a distribution configures one
# for /usr, and installed there with `cmake --install`: the installed
# programs find the installed German catalogue through the locale directory
# of their own prefix (nothing in the programs is there for tests), quote
# names in the locale style with „ and “, print a translated help text, a
# translated --debug line and strip failure;
# the installed manual has the node install --help points to; the help
# texts keep their layout in German (tests/e2e/help_layout.py: no line over
# 79 columns, every description in its column) and translate every
# placeholder (tests/e2e/help_placeholders.py), and the version block reads
# in German throughout; and the help and version settings given as cache
# variables reach the programs. The programs are installed under the prefix
# marl- (MARL_PROGRAM_PREFIX) and run by their plain names. The scratch build links the C++ runtime as
# shared libraries (MARL_STATIC_CXX_RUNTIME off), as a distribution may; the
# build under test links it statically when the cache says so (the default).
# The German locale is made with localedef into a scratch LOCPATH.
#   usage: tests/e2e/installed_prefix.sh BUILD-DIR
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; status=1; }
[ -r /usr/share/i18n/locales/de_DE ] || skip "the de_DE locale source is missing (package locales)"
command -v localedef >/dev/null || skip "localedef is missing (package libc-bin)"
command -v python3 >/dev/null || skip "python3 is missing (package python3)"

scratch=$(mktemp -d /tmp/marl-prefix-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
home=https://packages.example.org/marlstone/
team=https://packages.example.org/translations/
{
  cmake -S "$top" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
    ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} \
    -DMARL_TESTS=OFF -DMARL_BENCH=OFF -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DMARL_PACKAGE_NAME="Example marlstone" -DMARL_HOME_PAGE="$home" \
    -DMARL_TRANSLATION_TEAM_ADDRESS="$team" -DMARL_STATIC_CXX_RUNTIME=OFF \
    -DMARL_PROGRAM_PREFIX=marl- &&
  cmake --build "$scratch/build" -j 4 &&
  cmake --install "$scratch/build"
} > "$scratch/log" 2>&1 || { cat "$scratch/log" >&2; echo "FAIL: the scratch build or install failed" >&2; exit 1; }

status=0
# link_line BUILD NAME: the link command of program NAME in BUILD.
link_line() { cat "$1/src/CMakeFiles/marl_$2_program.dir/link.txt"; }
for name in test install; do
  if link_line "$scratch/build" $name | grep -q -- '-static-lib'; then
    fail "$name links the C++ runtime statically though MARL_STATIC_CXX_RUNTIME is off"
  fi
  if grep -qx 'MARL_STATIC_CXX_RUNTIME:BOOL=ON' "$build/CMakeCache.txt"; then
    link_line "$build" $name | grep -q -- '-static-libstdc++ -static-libgcc' ||
      fail "$name in $build does not link the C++ runtime statically"
  fi
  if ldd "$prefix/bin/marl-$name" | grep -q 'not found'; then
    fail "$name misses a shared library: $(ldd "$prefix/bin/marl-$name")"
  fi
done
catalogue=$prefix/share/locale/de/LC_MESSAGES/marlstone.mo
[ -f "$catalogue" ] || fail "no $catalogue"
[ -f "$prefix/share/info/marlstone.info" ] || fail "no share/info/marlstone.info"
grep -aq '^File: marlstone\.info,  Node: install invocation,' "$prefix/share/info/marlstone.info" ||
  fail "the installed manual has no node 'install invocation'"

# The program prefix (MARL_PROGRAM_PREFIX=marl-) is on every installed name:
# the programs, "[" as a link, their manual pages, the manual's entries and
# the completion files; nothing is installed under the plain names.
completions=$(find "$prefix" -type d -path '*/bash-completion/completions' | head -n 1)
[ -n "$completions" ] || fail "no bash-completion/completions directory under $prefix"
for name in install test; do
  [ -x "$prefix/bin/marl-$name" ] || fail "no bin/marl-$name"
  page=$prefix/share/man/man1/marl-$name.1
  grep -q "^\.TH $(tr a-z A-Z <<<"$name") 1" "$page" 2>/dev/null || fail "no page $page"
  grep -q "^complete -F _marl_complete_$name marl-$name\( \|\$\)" "$completions/marl-$name" 2>/dev/null ||
    fail "no completion file $completions/marl-$name for marl-$name"
done
plain=$(cd "$prefix" && find . \( -name install -o -name test -o -name '[[]' -o -name 'install.1' \
  -o -name 'test.1' -o -name '[[].1' \) | sort | tr '\n' ' ')
[ -z "$plain" ] || fail "installed under the plain names: $plain"
[ "$(readlink "$prefix/bin/marl-[")" = marl-test ] || fail "bin/marl-[ is not a link to marl-test"
[ "$(readlink "$prefix/share/man/man1/marl-[.1")" = marl-test.1 ] ||
  fail "man1/marl-[.1 is not a link to marl-test.1"
[ "$(readlink "$completions/marl-[")" = marl-test ] || fail "the completion of marl-[ is not test's"
grep -qF 'complete -F _marl_complete_test marl-test marl-[' "$completions/marl-test" ||
  fail "the completion file of marl-test does not complete marl-test and marl-["
"$prefix/bin/marl-[" -n x ] || fail "marl-[ -n x ] is not true"
code=0; "$prefix/bin/marl-[" -n x 2>/dev/null || code=$?
[ "$code" = 2 ] || fail "marl-[ without its ] gave status $code, not 2"
for name in install test; do
  grep -aq "^\* marl-$name: (marlstone)$name invocation\." "$prefix/share/info/marlstone.info" ||
    fail "the manual's entry for $name does not name marl-$name"
done

mkdir -p "$scratch/locales"
localedef -i de_DE -f UTF-8 "$scratch/locales/de_DE.UTF-8" > "$scratch/localedef.log" 2>&1 || true
[ -d "$scratch/locales/de_DE.UTF-8/LC_MESSAGES" ] || { cat "$scratch/localedef.log"; skip "localedef could not make de_DE.UTF-8"; }

# run LOCALE NAME ARGS...: runs the installed program NAME with argv[0] NAME
# in LOCALE, in a clean environment; sets out, err and code.
run() {
  local locale=$1 name=$2
  shift 2
  code=0
  (cd "$scratch" && exec env -i PATH=/usr/bin:/bin LOCPATH="$scratch/locales" LC_ALL="$locale" \
     bash -c 'exec -a "$0" "$@"' "$name" "$prefix/bin/marl-$name" "$@") \
    > "$scratch/out" 2> "$scratch/err" || code=$?
  out=$(cat "$scratch/out")
  err=$(cat "$scratch/err")
}

# expect CODE STDERR: the last run's status and standard error.
expect() {
  [ "$code" = "$1" ] || fail "status $code, expected $1 (stderr: $err)"
  [ "$err" = "$2" ] || fail "stderr '$err', expected '$2'"
}

de=de_DE.UTF-8
run $de test 1 -lt x;     expect 2 "test: ungültige Ganzzahl „x“"
run $de test a -a;        expect 2 "test: fehlendes Argument nach „-a“"
run $de test a b c;       expect 2 "test: „b“: binärer Operator erwartet"
run $de test '(' 1 -eq 1 x ')'
expect 2 "test: „)“ erwartet, „x“ gefunden"
run $de test x = x;       expect 0 ""
: > "$scratch/a"
run $de install -m bogus a b
expect 1 "install: ungültiger Modus „bogus“"
run $de install --backup=bogus a b
[ "$code" = 1 ] || fail "install --backup=bogus: status $code"
[ "$(head -n 2 <<<"$err")" = "install: ungültiges Argument „bogus“ für „Sicherungsart“
Gültige Argumente sind:" ] || fail "install --backup=bogus: $err"
run $de install a
expect 1 "install: fehlender Zieldatei-Operand nach 'a'
„install --help“ gibt weitere Informationen."

# A metalog that is a link ends the run before anything is installed.
ln -s a "$scratch/meta-link"
run $de install -U -M meta-link a d
expect 1 "install: Metalog 'meta-link' kann nicht geöffnet werden: es ist eine symbolische Verknüpfung"
[ ! -e "$scratch/d" ] || fail "install -M meta-link installed d"

# --debug and a failing strip program: the phrases and the message in German.
run $de install -C a b
run $de install -C --debug a b
expect 0 ""
summary='install: Übersicht: Dateien installiert 0, belassen 1, fehlgeschlagen 0; Bytes 0; '
summary+='Sekunden [0-9]+,[0-9]{3}; nacheinander \(eine Zieldatei\)'
[ "$(head -n 1 <<<"$out")" = "install: 'a' -> 'b': als identisch belassen" ] ||
  fail "install --debug: $out"
[ "$(wc -l <<<"$out")" = 2 ] && grep -Eqx "$summary" <<<"$(tail -n 1 <<<"$out")" ||
  fail "install --debug, the summary: $out"
chmod 644 "$scratch/b"
run $de install -C --debug a b
[ "$(head -n 1 <<<"$out")" = "install: 'a' -> 'b': Modus verschieden, gelesen und geschrieben" ] ||
  fail "install --debug, what -C found different: $out"
run $de install -U a d
expect 0 "install: WARNUNG: -U ohne -M ändert weder Eigner noch Gruppe und vermerkt sie nirgends"
run $de install -s --strip-program=false a c
expect 1 "install: Strip-Programm für 'c' fehlgeschlagen: Exit-Status 1"
# Another file under the name after the strip program, and a program that
# cannot be started (told once).
printf '#!/bin/sh\nrm -f "$1" && echo other > "$1"\n' > "$scratch/replace"
chmod 755 "$scratch/replace"
run $de install -s --strip-program="$scratch/replace" a c
expect 1 "install: 'c' wurde durch eine andere Datei ersetzt"
run $de install -s --strip-program=no-such-marl-strip a c
[ "$code" = 1 ] || fail "install with a strip program that cannot be started: status $code"
case "$err" in
  "install: 'no-such-marl-strip' kann nicht ausgeführt werden: "*) ;;
  *) fail "a strip program that cannot be started: $err" ;;
esac
[ "$(wc -l <<<"$err")" = 1 ] || fail "a strip program that cannot be started, told more than once: $err"
# The signal's description comes from the C library, in the user's language
# where it has a German catalogue.
if [ -f /usr/share/locale/de/LC_MESSAGES/libc.mo ]; then
  printf '#!/bin/sh\nkill -9 $$\n' > "$scratch/killer"
  chmod 755 "$scratch/killer"
  run $de install -s --strip-program="$scratch/killer" a c
  expect 1 "install: Strip-Programm für 'c' fehlgeschlagen: durch Signal 9 (Getötet) beendet"
fi

run C install --help
english=$out
[ "$code" = 0 ] || fail "install --help in the POSIX locale: status $code"
run $de install --help
expect 0 ""
[ "$(head -n 1 <<<"$out")" = "Aufruf: install [OPTION]... [-T] QUELLE ZIEL" ] ||
  fail "German help starts with: $(head -n 1 <<<"$out")"
# Translated throughout: no line but the empty ones stays English.
same=$(comm -12 <(sort -u <<<"$english") <(sort -u <<<"$out") | grep -v '^$' || true)
[ -z "$same" ] || fail "lines of install --help left untranslated: $same"
tail -n 4 <<<"$out" > "$scratch/tail"
printf '%s\n' "Example marlstone Online-Hilfe: <$home>" \
  "Übersetzungsfehler melden an <$team>" \
  "Vollständige Dokumentation <${home}install>" \
  "oder lokal verfügbar mit: info '(marlstone) install invocation'" > "$scratch/tail.expected"
cmp -s "$scratch/tail" "$scratch/tail.expected" ||
  fail "end of the German help: $(cat "$scratch/tail")"

for name in install '['; do
  run $de "$name" --version
  expect 0 ""
  grep -qx "$name (Example marlstone) [0-9.]*" <<<"$out" || fail "version line: $out"
  grep -qx 'Copyright (C) [0-9]* die marlstone-Entwickler.' <<<"$out" ||
    fail "German rights notice missing: $out"
  grep -qx 'Lizenz: die MIT-Lizenz <https://opensource.org/license/mit>.' <<<"$out" ||
    fail "German licence notice missing: $out"
  grep -qx 'Geschrieben von den marlstone-Entwicklern.' <<<"$out" ||
    fail "German authors line missing: $out"
done

# The help texts in the POSIX locale and in German: the layout rules of
# tests/e2e/help_layout.py. test itself has no help.
for name in install '['; do
  run C "$name" --help
  expect 0 ""
  printf '%s\n' "$out" > "$scratch/help.C"
  run $de "$name" --help
  expect 0 ""
  printf '%s\n' "$out" > "$scratch/help.de"
  python3 "$top/tests/e2e/help_layout.py" "$scratch/help.C" "$scratch/help.de" ||
    fail "the layout of $name --help in German"
  python3 "$top/tests/e2e/help_placeholders.py" "$scratch/help.C" "$scratch/help.de" ||
    fail "the placeholders of $name --help in German"
done
for locale in C $de; do
  run $locale test --help
  expect 0 ""
  [ -z "$out" ] || fail "test --help printed: $out"
done

# The POSIX locale stays English, with the settings of the build.
[ "$(tail -n 4 <<<"$english" | head -n 1)" = "Example marlstone online help: <$home>" ] ||
  fail "English help ends with: $(tail -n 4 <<<"$english")"

[ $status -eq 0 ] && echo "ok: the programs installed under $prefix speak German from the prefix's catalogue"
exit $status
