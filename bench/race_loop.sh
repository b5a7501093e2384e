#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# An unassisted race against install, run as a measurement (not a test: its
# outcome depends on timing). As root, in a scratch directory of its own:
#   dest/     owned by nobody, mode 0755 (not sticky)
#   outside   a root-owned 0600 scratch file next to dest/, fixed contents and times
# A loop run as nobody keeps replacing dest/f by a symbolic link to outside
# (a link made under another name, then renamed over dest/f) while
#   install -m 4755 -o nobody src dest/f
# runs RUNS times. After each run the outside file's mode, owner, group,
# times and bytes are compared with what they were, then put back. Prints
# "N of RUNS runs reached the outside file" (and what the first such run
# left).
# Usage: bench/race_loop.sh [BUILD_DIR] [RUNS]   (defaults: build, 1000)
# Needs root, setpriv, /usr/bin/python3 (the swapping loop) and the users
# nobody/nogroup. Everything it makes lives under one mkdtemp directory, which
# it removes.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-1000}
install_program=$build/bin/install
python=/usr/bin/python3

[ "$(id -u)" -eq 0 ] || { echo "race_loop: needs root" >&2; exit 1; }
[ -x "$install_program" ] || { echo "race_loop: build $build first" >&2; exit 1; }
command -v setpriv >/dev/null || { echo "race_loop: setpriv is needed" >&2; exit 1; }
[ -x "$python" ] || { echo "race_loop: $python is needed" >&2; exit 1; }
id nobody >/dev/null 2>&1 && getent group nogroup >/dev/null ||
  { echo "race_loop: the user nobody and the group nogroup are needed" >&2; exit 1; }

scratch=$(mktemp -d /tmp/marl-race-loop-XXXXXX)
swapper=
cleanup() {
  if [ -n "$swapper" ]; then
    kill "$swapper" 2>/dev/null || true
    wait "$swapper" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT
chmod 0755 "$scratch"
export LC_ALL=C

dest=$scratch/dest
outside=$scratch/outside
reference=$scratch/reference
mkdir "$dest"
chown nobody:nogroup "$dest"
chmod 0755 "$dest"
printf 'outside: must never change\n' > "$reference"
printf 'installed payload\n' > "$scratch/src"
chmod 0644 "$scratch/src"

# Puts the outside file back as it was: contents, owner, mode, times.
restore_outside() {
  cp "$reference" "$outside"
  chown root:root "$outside"
  chmod 0600 "$outside"
  touch -d @1000000000 "$outside"
}
restore_outside
original=$(stat -c '%a %u %g %s %X %Y' "$outside")

# The other user's loop: a link to the outside file under a second name,
# renamed over dest/f, again and again.
setpriv --reuid=nobody --regid=nogroup --clear-groups "$python" -c '
import os, sys
dest, outside = sys.argv[1], sys.argv[2]
link, name = os.path.join(dest, "f.link"), os.path.join(dest, "f")
while True:
    try:
        os.symlink(outside, link)
        os.rename(link, name)
    except OSError:
        try:
            os.unlink(link)
        except OSError:
            pass
' "$dest" "$outside" &
swapper=$!

reached=0
failed=0
first_change=
for ((run = 1; run <= runs; ++run)); do
  "$install_program" -m 4755 -o nobody "$scratch/src" "$dest/f" 2>/dev/null || failed=$((failed + 1))
  # The status first: reading the bytes may move the access time.
  now=$(stat -c '%a %u %g %s %X %Y' "$outside")
  if [ "$now" != "$original" ] || ! cmp -s "$outside" "$reference"; then
    reached=$((reached + 1))
    [ -n "$first_change" ] || first_change="run $run left mode owner group size atime mtime: $now"
  fi
  restore_outside
done

echo "$reached of $runs runs reached the outside file"
echo "($failed of $runs install runs failed, e.g. on finding a link where it creates the file)"
[ -z "$first_change" ] || echo "first: $first_change (was: $original)"
