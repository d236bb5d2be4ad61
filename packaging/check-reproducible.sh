#!/usr/bin/env bash
# Builds the committed HEAD twice, in two folders of different names and
# depths, and compares the program and the .deb byte for byte.
#   packaging/check-reproducible.sh [WORKDIR]
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
work=${1:-$(mktemp -d)}
epoch=$(git -C "$root" log -1 --format=%ct)
log() { printf '== %s\n' "$*" >&2; }

for tree in "$work/a" "$work/second/b"; do
  rm -rf "$tree"
  mkdir -p "$tree/src"
  git -C "$root" archive HEAD | tar -x -C "$tree/src"
  log "building in $tree"
  cmake -S "$tree/src" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVANE_SANITIZE= >/dev/null
  ninja -C "$tree/build" -j2 halvane-mcp halvane_man_page halvane_deb_changelog >/dev/null
  SOURCE_DATE_EPOCH=$epoch cpack --config "$tree/build/CPackConfig.cmake" -B "$tree/build" >/dev/null
done
cd "$work"
sha256sum a/build/halvane-mcp second/b/build/halvane-mcp a/build/halvane-mcp_*.deb second/b/build/halvane-mcp_*.deb
cmp a/build/halvane-mcp second/b/build/halvane-mcp
cmp a/build/halvane-mcp_*.deb second/b/build/halvane-mcp_*.deb
log "the same bytes from both folders"
