#!/usr/bin/env bash
# Checks a halvane-mcp .deb the way a person meets it: lintian finds no error;
# apt-get installs it with its dependencies; the installed program runs
# (--version, its manual page, its bash completion, and doctor and a proxied
# journey against the loopback test peers); apt-get removes it and none of
# its files is left behind.
#   packaging/check-deb.sh build-release/halvane-mcp_0.1.0_amd64.deb
set -euo pipefail
shopt -s inherit_errexit
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
deb=$(realpath "$1")
log() { printf '== %s\n' "$*" >&2; }
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"

if dpkg-query -W -f='${db:Status-Status}' halvane-mcp 2>/dev/null | grep -q '^installed$'; then
  log "halvane-mcp is installed already; this check installs and removes it, so remove it first"
  exit 1
fi

log "lintian"
lintian --fail-on error --display-info --info "$deb"

log "hardening of the packaged binary"
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
binary="$unpacked/usr/bin/halvane-mcp"
headers=$(readelf -lW "$binary"; readelf -dW "$binary"; readelf -nW "$binary"; readelf -SW "$binary")
symbols=$(readelf --dyn-syms -W "$binary")
# Debian 12's crt1.o and crti.o carry no CET property, so the linker drops
# the IBT/SHSTK marker from every program; -fcf-protection shows in the code.
landing_pads=$(objdump -d --section=.text "$binary" | grep -m1 -o endbr64 || true)
rm -rf "$unpacked"
expect() {
  if grep -qE "$2" <<<"$3"; then printf '   %-28s yes\n' "$1" >&2
  else printf '   %-28s MISSING\n' "$1" >&2; return 1; fi
}
expect "PIE" 'FLAGS_1.*PIE' "$headers"
expect "full RELRO" 'GNU_RELRO' "$headers"
expect "bind now" 'FLAGS.*BIND_NOW' "$headers"
expect "stack protector" '__stack_chk_fail' "$symbols"
expect "fortified functions" '__[a-z_]+_chk' "$symbols"
expect "-fcf-protection (endbr64)" 'endbr64' "$landing_pads"
if grep -q '\.symtab' <<<"$headers"; then echo "   not stripped" >&2; exit 1; fi
printf '   %-28s yes\n' "stripped" >&2

log "apt-get install $deb"
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
mapfile -t files < <(dpkg-query -L halvane-mcp | while read -r f; do [ -d "$f" ] || echo "$f"; done)
printf '   %s\n' "${files[@]}" >&2
removed=0
remove() {
  [ "$removed" = 1 ] && return
  removed=1
  log "apt-get remove halvane-mcp"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq halvane-mcp >/dev/null
}
trap remove EXIT

installed=/usr/bin/halvane-mcp
[ "$(command -v halvane-mcp)" = "$installed" ]
version=$("$installed" --version)
log "$installed --version: $version"
[ "$version" = "halvane-mcp $(dpkg-deb -f "$deb" Version)" ]
man -w halvane-mcp >/dev/null
bash -c 'source /usr/share/bash-completion/bash_completion
  _completion_loader halvane-mcp; complete -p halvane-mcp' >/dev/null

log "doctor and a proxied journey with the installed program, against the test peers"
HALVANE_BINARY=$installed HALVANE_SOURCE_DIR=$root tests/peers/with-keyring.sh \
  node --test --test-reporter=spec --test-concurrency=1 --test-name-pattern='walks the sign-in|every request of login' \
  tests/e2e/sign_in.test.mjs tests/e2e/proxy.test.mjs

remove
trap - EXIT
left=()
for f in "${files[@]}"; do [ -e "$f" ] || [ -L "$f" ] && left+=("$f"); done
status=$(dpkg-query -W -f='${db:Status-Status}' halvane-mcp 2>/dev/null || echo not-installed)
if [ "${#left[@]}" -ne 0 ] || [ "$status" != "not-installed" ]; then
  log "left behind after apt-get remove (status $status):"
  printf '   %s\n' "${left[@]}" >&2
  exit 1
fi
log "installed, used and removed cleanly: ${#files[@]} files, none left"
