#!/usr/bin/env bash
# Makes the Windows installer from halvane-mcp.exe with wixl (msitools), from
# packaging/windows/halvane-mcp.wxs. The same .exe, version and source give
# the same bytes: the files are dated SOURCE_DATE_EPOCH (or the time
# packaging/source-date-epoch.sh gives), wixl runs with its clock stopped at
# that time, and the codes Windows Installer tells packages and products
# apart by are made from what goes in rather than drawn at random.
#   packaging/windows/build-msi.sh EXE VERSION OUT.msi
set -euo pipefail
shopt -s inherit_errexit
here="$(cd "$(dirname "$0")" && pwd)"
exe=$(realpath "$1")
version=$2
out=$(realpath -m "$3")
epoch=$("$here/../source-date-epoch.sh")

# A GUID from the SHA-256 of a text, in the form of an RFC 4122 version 5
# (name-based) one.
guid_of() {
  local h
  h=$(printf '%s' "$1" | sha256sum | cut -c1-32)
  local variant
  variant=$(printf '%x' $(( (0x${h:16:1} & 0x3) | 0x8 )))
  printf '%s-%s-5%s-%s%s-%s\n' "${h:0:8}" "${h:8:4}" "${h:13:3}" "$variant" "${h:17:3}" "${h:20:12}" |
    tr 'a-f' 'A-F'
}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/halvane-mcp.exe"
cp "$here/../../README.md" "$stage/README.md"
cp "$here/LICENSE.txt" "$stage/LICENSE.txt"
# The cabinet keeps each file's time, in local time.
export TZ=UTC
touch -d "@$epoch" "$stage"/*

# One product code per version: an install of this version is the same
# product whichever build made it. The package code names these exact bytes.
product=$(guid_of "halvane-mcp product $version")
package=$(guid_of "halvane-mcp package $version $(cd "$stage" && sha256sum ./* | sort) $(cat "$here/halvane-mcp.wxs" "$here/Environment.idt" "$0" | sha256sum)")
when=$(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S')
rm -f "$out"
mkdir -p "$(dirname "$out")"
# wixl reads the File sources relative to the folder it runs in.
(cd "$stage" && faketime -f "$when" wixl -a x64 -D Version="$version" -D ProductCode="$product" \
  -o "$out" "$here/halvane-mcp.wxs")
# What wixl 0.101 cannot write: the PATH entry (Environment.idt, the row
# WiX's <Environment Action="set" Part="last" Permanent="no"> makes), and the
# actions that add it on install and take it out on removal, at the places of
# Windows Installer's standard sequence. And wixl draws the package code at
# random; the summary's other fields stay as wixl wrote them.
msibuild "$out" -i "$here/Environment.idt" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('RemoveEnvironmentStrings', 3300)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('WriteEnvironmentStrings', 5200)" \
  -s "halvane-mcp $version" "halvane developers" "x64;1033" "{$package}"
