#!/usr/bin/env bash
# Builds the libcurl the program links: Debian's own curl source (7.88 with
# all of Debian's patches, security fixes included), configured for what the
# program uses of it: HTTPS over HTTP/1.1 with OpenSSL, the threaded resolver,
# international host names and proxies. Debian's libcurl4 also brings LDAP,
# Kerberos, SSH, RTMP with GnuTLS, PSL, brotli, zstd and nghttp2: 26 shared
# libraries the program never calls, yet loads, relocates and initialises at
# every start (GnuTLS reads its configuration and p11-kit's), in half the pages
# the program touches before its first byte of work.
#
#   deps/libcurl.sh PREFIX
#
# Installs lib/libcurl.a and include/curl/ into PREFIX, once: a PREFIX finished
# by this same script and patches is left as it is. The source comes through
# apt from the same mirrors as this machine's packages, so apt checks it
# against the archive's signed index. The patches in deps/libcurl-patches/ make
# libcurl do the same work with less CPU, and let a connection be opened ahead
# of the request that will use it (CURLOPT_CONNECT_ONLY 3).
set -euo pipefail
shopt -s inherit_errexit nullglob

prefix=$1
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
patches=("$here"/libcurl-patches/*.patch)
recipe=$(cat "${BASH_SOURCE[0]}" "${patches[@]}" | sha256sum | cut -d' ' -f1)
finished() { [ -f "$prefix/.complete" ] && [ "$(cat "$prefix/.recipe" 2>/dev/null)" = "$recipe" ]; }
finished && exit 0
mkdir -p "$(dirname "$prefix")"
# Builds of several trees may ask at once; the first one builds.
exec 9>"$prefix.lock"
flock 9
finished && exit 0

log() { printf '== %s\n' "$*" >&2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The machine's own Debian sources, as source entries, in a private apt state:
# the machine's configuration is not touched.
mkdir -p "$work/apt/sources.list.d" "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/sources.list.d/$(basename "$f")"
done
{ grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
  sed 's/^deb /deb-src /' >"$work/apt/sources.list.d/machine.list"
apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$work/apt/sources.list.d"
  -o "Dir::State::Lists=$work/apt/lists" -o "Dir::Cache=$work/apt/cache"
  -o "Debug::NoLocking=1" -qq)
# apt downloads as its own unprivileged user, who cannot write into the
# private folders.
[ "$(id -u)" -eq 0 ] && apt_options+=(-o "APT::Sandbox::User=root")

log "fetching Debian's curl source"
apt-get "${apt_options[@]}" update
(cd "$work" && apt-get "${apt_options[@]}" source curl >/dev/null)
source_dir=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n 1)
[ -n "$source_dir" ] || { log "no curl source was unpacked"; exit 1; }

cd "$source_dir"
# A later Debian revision may move the code a patch changes. libcurl is then
# built without the one that no longer applies, and the build says so: the
# program does the same without it, only slower (a libcurl without
# connection-ahead.patch refuses CURLOPT_CONNECT_ONLY 3, and the program then
# opens no connection ahead).
for patch_file in "${patches[@]}"; do
  if patch -p1 --dry-run --batch --silent <"$patch_file" >/dev/null 2>&1; then
    patch -p1 --batch --silent <"$patch_file"
  else
    log "warning: $(basename "$patch_file") does not apply to this curl source; built without it"
  fi
done

log "building $(basename "$source_dir") (libcurl for HTTPS only)"
# Hardened as the program is, with the flags Debian builds its packages with.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CFLAGS="$(dpkg-buildflags --get CFLAGS) -fstack-clash-protection -fcf-protection"
CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
export CFLAGS CPPFLAGS
# Verbose error texts stay in: the program shows libcurl's one-line error.
./configure --prefix="$prefix" --disable-shared --enable-static --with-pic \
  --with-openssl --with-libidn2 --enable-threaded-resolver --enable-symbol-hiding \
  --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs \
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-nghttp2 \
  --without-ngtcp2 --without-nghttp3 --without-librtmp --without-libssh2 --without-libssh \
  --without-libgsasl --without-gssapi \
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
  --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
  --disable-ftp --disable-file --disable-manual --disable-docs --disable-ntlm \
  --disable-kerberos-auth --disable-negotiate-auth --disable-digest-auth --disable-aws \
  --disable-cookies --disable-netrc --disable-alt-svc --disable-hsts --disable-doh \
  --disable-mime --disable-dateparse --disable-bindlocal --disable-unix-sockets \
  >"$work/configure.log" 2>&1 || { tail -n 30 "$work/configure.log" >&2; exit 1; }
make -C lib -j "$(nproc)" >"$work/make.log" 2>&1 || { tail -n 30 "$work/make.log" >&2; exit 1; }
rm -rf "$prefix"
make -C lib install >/dev/null
make -C include install >/dev/null
version=$(dpkg-parsechangelog -S Version)
echo "$recipe" >"$prefix/.recipe"
echo "$version" >"$prefix/.complete"
log "libcurl $version installed in $prefix"
