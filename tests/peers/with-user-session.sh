#!/usr/bin/env bash
# Runs a command in a login session of its own, laid out where a desktop
# login puts one: this user's runtime directory /run/user/<uid> (private to
# the user), a D-Bus session bus at its standard place in it (`bus`), a
# gnome-keyring on that bus, and a throw-away HOME. The command gets the
# variables a login session sets (XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS);
# what a host passes on to the program is the host's business.
#
# It all happens in a private mount namespace whose own tmpfs covers
# /run/user, so the machine's /run is neither read nor touched. Without
# root, a user namespace gives the right to mount (the user is then uid 0
# inside it). With --loopback-only first, a network namespace of its own
# too, whose one interface is loopback: whatever the command tries to reach
# elsewhere fails at once. Exits with 77 when the namespaces cannot be made
# here.
#
#   tests/peers/with-user-session.sh [--loopback-only] COMMAND...
set -euo pipefail
if [ "${HALVANE_IN_USER_SESSION:-}" != "1" ]; then
  flags=(--mount) own_network=0
  if [ "${1:-}" = "--loopback-only" ]; then
    flags+=(--net) own_network=1
    shift
  fi
  [ "$(id -u)" -eq 0 ] || flags+=(--map-root-user)
  if ! unshare "${flags[@]}" -- sh -c 'mount -t tmpfs none /mnt' 2>/dev/null; then
    echo "with-user-session.sh: \`unshare ${flags[*]}\` with a tmpfs mount is not permitted here" >&2
    exit 77
  fi
  exec env HALVANE_IN_USER_SESSION=1 HALVANE_OWN_NETWORK=$own_network unshare "${flags[@]}" -- "$0" "$@"
fi
uid=$(id -u)
# A new network namespace starts with its loopback down.
[ "$HALVANE_OWN_NETWORK" = 0 ] || ip link set lo up
unset HALVANE_IN_USER_SESSION HALVANE_OWN_NETWORK
# Where there is no /run/user at all, the tmpfs covers /run and makes one.
if [ -d /run/user ]; then
  mount -t tmpfs -o mode=0755,size=8m halvane-run-user /run/user
else
  mount -t tmpfs -o mode=0755,size=8m halvane-run /run
  mkdir -m 0755 /run/user
fi
runtime=/run/user/$uid
mkdir -m 0700 "$runtime"
home=$(mktemp -d)
bus="" keyring=""
cleanup() {
  [ -z "$keyring" ] || kill "$keyring" 2>/dev/null || true
  [ -z "$bus" ] || kill "$bus" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$runtime"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 &
bus=$!
for _ in $(seq 200); do
  [ -S "$runtime/bus" ] && break
  sleep 0.05
done
# In the foreground, so that the daemon is this shell's child and is ended
# by its id. A password on its input makes and unlocks the default collection.
head -c 18 /dev/urandom | base64 | tr -d '\n' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
# The collection exists once a store into it succeeds.
for _ in $(seq 200); do
  if printf loaded | secret-tool store --label=marker service halvane-user-session user marker 2>/dev/null; then
    break
  fi
  sleep 0.05
done
status=0
"$@" || status=$?
exit "$status"
