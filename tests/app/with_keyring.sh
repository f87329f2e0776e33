#!/usr/bin/env bash
# Runs a command on a private session bus with its own gnome-keyring,
# unlocked with a password on standard input (so no prompt, which would need
# a display, is ever shown), under a temporary HOME. The keyring daemon ends
# with the bus when the command is done; the folder is removed.
set -euo pipefail
dir=$(mktemp -d "${TMPDIR:-/tmp}/vusk_keyring_XXXXXX")
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/data" "$dir/config" "$dir/run"
chmod 700 "$dir/run"
export HOME="$dir" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir/run"
unset DISPLAY WAYLAND_DISPLAY
exec dbus-run-session -- bash -c '
  # The daemon forks into the background, registers the Secret Service on
  # this bus and ends when the bus does.
  echo -n "vusk-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  VUSK_TEST_KEYRING=1 exec "$@"' keyring "$@"
