#!/usr/bin/env bash
# Every source file, script, build file, manual page and the manual's source
# names its licence in its first lines: "SPDX-License-Identifier: MIT".
#   usage: tests/e2e/licence_headers.sh BUILD-DIR
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
command -v git >/dev/null && git -C "$top" rev-parse --git-dir >/dev/null 2>&1 ||
  { echo "skipped: not a git checkout, or git missing"; exit 77; }

status=0
while IFS= read -r -d '' file; do
  case "$file" in
    *.cc|*.h|*.c|*.sh|*.cmake|*.py|*.1|*.texi|CMakeLists.txt|*/CMakeLists.txt|*/Makefile|.ci/run|po/LINGUAS) ;;
    *) continue ;;
  esac
  [ -f "$top/$file" ] || continue
  first=$(head -n 3 "$top/$file")
  if ! grep -q 'SPDX-License-Identifier: MIT' <<<"$first"; then
    echo "FAIL: $file does not name its licence in its first lines" >&2
    status=1
  fi
done < <(git -C "$top" ls-files -z)
[ $status -eq 0 ] && echo "ok: every source file names the MIT licence"
exit $status
