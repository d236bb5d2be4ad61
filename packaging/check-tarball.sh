#!/usr/bin/env bash
# A source release is a tree made by `git archive`, with no .git: runs
# `./dev package` in such a tree of HEAD, the way a person with only the
# tarball does, and checks that every file of the .deb is dated by
# packaging/changelog's top entry and that lintian finds no error.
#   packaging/check-tarball.sh [WORKDIR]
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
work=${1:-$(mktemp -d)}
log() { printf '== %s\n' "$*" >&2; }

src="$work/halvane-mcp"
rm -rf "$src"
mkdir -p "$src"
git -C "$root" archive HEAD | tar -x -C "$src"
log "./dev package in a git archive tree ($src)"
# The tree's own entry point, as a person with only the tarball runs it.
if ! "$src/dev" package >"$work/package.log" 2>&1; then
  cat "$work/package.log" >&2
  exit 1
fi
deb=$(ls "$src"/build-release/halvane-mcp_*.deb)

want=$(dpkg-parsechangelog -l "$src/packaging/changelog" -S Timestamp)
log "files dated $(date -u -d "@$want" '+%F %T') (packaging/changelog)"
# Every entry's time, in seconds since 1970: one value, the changelog's.
times=$(dpkg-deb --fsys-tarfile "$deb" | tar -t --full-time -v --numeric-owner | awk '{ print $4 " " $5 }' |
  sort -u | while read -r day time; do date -u -d "$day $time" +%s; done | sort -u)
failed=0
if [ "$times" != "$want" ]; then
  log "files in the .deb dated otherwise: $(for t in $times; do date -u -d "@$t" '+%F %T'; done | paste -sd,)"
  failed=1
fi
log "lintian $(basename "$deb")"
lintian --fail-on error --display-info --info "$deb" || failed=1
[ "$failed" -eq 0 ] || exit 1
log "a source tarball packages cleanly"
