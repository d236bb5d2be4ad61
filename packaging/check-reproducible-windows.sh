#!/usr/bin/env bash
# The Windows twin of check-reproducible.sh: cross-builds the committed HEAD
# twice, in two folders of different names and depths, makes the MSI and the
# zip in each, and compares the .exe, the .msi and the .zip byte for byte.
#   packaging/check-reproducible-windows.sh [WORKDIR]
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
work=${1:-$(mktemp -d)}
export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
log() { printf '== %s\n' "$*" >&2; }

# Both trees from the one commit, before either build starts.
commit=$(git -C "$root" rev-parse HEAD)
for tree in "$work/a" "$work/second/b"; do
  rm -rf "$tree"
  mkdir -p "$tree/src"
  git -C "$root" archive "$commit" | tar -x -C "$tree/src"
done
for tree in "$work/a" "$work/second/b"; do
  log "cross-building in $tree"
  cmake -S "$tree/src" -B "$tree/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$tree/src/cmake/mingw-w64.cmake" >/dev/null
  ninja -C "$tree/build" -j2 halvane-mcp >/dev/null
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$tree/build/CMakeCache.txt")
  "$tree/src/packaging/windows/package.sh" "$tree/build/halvane-mcp.exe" "$version" "$tree/build/dist"
done
cd "$work"
files=(halvane-mcp.exe "dist/halvane-mcp-$version-windows-x86_64.msi" "dist/halvane-mcp-$version-windows-x86_64.zip")
for f in "${files[@]}"; do sha256sum "a/build/$f" "second/b/build/$f"; done
for f in "${files[@]}"; do cmp "a/build/$f" "second/b/build/$f"; done
log "the same bytes from both folders"
