#!/usr/bin/env bash
# Prints the time every packaged file is dated with (SOURCE_DATE_EPOCH): as
# given, else the commit's time in a git checkout, else the date of the top
# entry of packaging/changelog, which a source tarball made by `git archive`
# keeps when it has no .git (as Debian's tooling does).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd -P)"
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "$SOURCE_DATE_EPOCH"
# Only this tree's own history: a tarball unpacked inside another checkout
# must not take that checkout's commit.
elif [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  git -C "$root" log -1 --format=%ct
else
  dpkg-parsechangelog -l "$root/packaging/changelog" -S Timestamp
fi
