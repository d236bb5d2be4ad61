#!/usr/bin/env bash
# Runs a command inside a private D-Bus session with its own gnome-keyring and a
# throw-away HOME, so tests use a real Secret Service and never a person's keyring.
set -euo pipefail
if [ "${HALVANE_IN_KEYRING:-}" != "1" ]; then
  exec env HALVANE_IN_KEYRING=1 dbus-run-session -- "$0" "$@"
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# A password on stdin creates and unlocks the "login" collection, the default
# one. An empty one makes the daemon ask a prompter instead, and there is no
# display to show it, so the collection would never exist.
head -c 18 /dev/urandom | base64 | tr -d '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
