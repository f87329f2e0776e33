#!/usr/bin/env bash
# Runs a command in a network namespace of its own, with only its loopback
# interface up: nothing else listens there, so a fixed port (the developer
# service port 8000) is always free, and nothing leaves the machine. Where no
# namespace can be made (user namespaces switched off) the command runs on
# the machine's own network, and says so.
#   private_network.sh COMMAND [ARG...]
set -euo pipefail
if unshare -rn true 2>/dev/null && command -v ip >/dev/null; then
    exec unshare -rn bash -c 'ip link set lo up && exec "$@"' private-network "$@"
fi
echo "private_network: no network namespace can be made here; running on this machine's network" >&2
exec "$@"
