#!/usr/bin/env bash
# Makes what Windows users are handed, from the cross-built halvane-mcp.exe,
# into OUT: the installer (build-msi.sh), a zip for people who use none, and
# the winget and Scoop manifests that point at them where releases are
# published, with their SHA-256.
#   packaging/windows/package.sh EXE VERSION OUT
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "$0")" && pwd)"
exe=$(realpath "$1")
version=$2
out=$3
epoch=$("$here/../source-date-epoch.sh")
export SOURCE_DATE_EPOCH=$epoch TZ=UTC
releases="https://github.com/halvane/halvane-mcp/releases"
base="halvane-mcp-$version-windows-x86_64"

rm -rf "$out"
mkdir -p "$out"
out=$(realpath "$out")
"$here/build-msi.sh" "$exe" "$version" "$out/$base.msi"

# The zip's entries carry the same dates and modes wherever it is made, and
# no extra fields (owner ids, access times).
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
install -m 755 "$exe" "$stage/halvane-mcp.exe"
install -m 644 "$here/../../README.md" "$stage/README.md"
install -m 644 "$here/LICENSE.txt" "$stage/LICENSE.txt"
touch -d "@$epoch" "$stage"/*
(cd "$stage" && zip -q -X -9 "$out/$base.zip" halvane-mcp.exe README.md LICENSE.txt)

msi_sha=$(sha256sum "$out/$base.msi" | cut -d' ' -f1 | tr 'a-f' 'A-F')
zip_sha=$(sha256sum "$out/$base.zip" | cut -d' ' -f1)
codes=$(msiinfo export "$out/$base.msi" Property | tr -d '\r')
product=$(awk '$1 == "ProductCode" { gsub(/[{}]/, "", $2); print $2 }' <<<"$codes")
upgrade=$(awk '$1 == "UpgradeCode" { gsub(/[{}]/, "", $2); print toupper($2) }' <<<"$codes")
fill() {
  sed -e "s|@VERSION@|$version|g" -e "s|@PRODUCT_CODE@|$product|g" -e "s|@UPGRADE_CODE@|$upgrade|g" \
    -e "s|@MSI_URL@|$releases/download/v$version/$base.msi|g" -e "s|@MSI_SHA256@|$msi_sha|g" \
    -e "s|@ZIP_URL@|$releases/download/v$version/$base.zip|g" -e "s|@ZIP_SHA256@|$zip_sha|g" \
    -e "s|@RELEASE_URL@|$releases/tag/v$version|g" "$1"
}
# winget-pkgs keeps a version's manifests under its identifier's path.
winget="$out/winget/manifests/h/halvane/halvane-mcp/$version"
mkdir -p "$winget" "$out/scoop"
for template in "$here"/winget/*.yaml.in; do
  fill "$template" >"$winget/$(basename "$template" .in)"
done
fill "$here/scoop/halvane-mcp.json.in" >"$out/scoop/halvane-mcp.json"
