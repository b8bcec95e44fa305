#!/bin/sh
# A soak run: the development broker and zevra-api from an optimised build,
# with all their files in a temporary tree, inside a network namespace made
# for the run, under sign-ins, reads, password changes, sign-outs, broker
# calls, slow and malformed clients, while one of the two programs is killed
# with SIGKILL every 10 to 30 s and started again. At the end it checks that
# nothing answered was lost (see soak.py) and prints the figures.
#
# It needs root (for the namespace), runs for the time given, and leaves no
# process, namespace or file behind. Where it cannot run (not root, a tool
# missing, no namespace to be had) it says why and exits 77, which the short
# soak of the test suite (tests/soak) counts as skipped.
# Usage: bench/soak/run.sh SECONDS [BUILD_DIR]   (BUILD_DIR: build/release)
# SOAK_KILL_EVERY=MIN-MAX sets the seconds between two kills (10-30).
set -eu
cd "$(dirname "$0")/../.."

if [ $# -lt 1 ] || ! [ "$1" -gt 0 ] 2>/dev/null; then
    echo "usage: bench/soak/run.sh SECONDS [BUILD_DIR]" >&2
    exit 2
fi
SECS="$1"
BUILD="${2:-build/release}"
for p in zevra-brokerd zevra-api zevra-devaccount; do
    if [ ! -x "$BUILD/bin/$p" ]; then
        echo "soak: $p is not built in $BUILD (cmake --preset release && cmake --build --preset release)" >&2
        exit 2
    fi
done
if [ "$(id -u)" -ne 0 ]; then
    echo "soak: needs root, to make its own network namespace" >&2
    exit 77
fi
# The system's own Python: the run drops to an account that may not reach
# another one (under a home directory, say).
PYTHON=/usr/bin/python3
for tool in ip setpriv "$PYTHON"; do
    command -v "$tool" >/dev/null || { echo "soak: $tool is missing" >&2; exit 77; }
done

# The programs run as an account of no privilege, so that nothing they do
# reaches past the temporary tree.
RUNAS=65534
NS="zevra-soak-$$"
TREE="$(mktemp -d /tmp/zevra-soak-XXXXXX)"
cleanup() {
    # The driver ends its children itself; whatever is left in the
    # namespace goes with it.
    for pid in $(ip netns pids "$NS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$NS" 2>/dev/null || true
    rm -rf "$TREE"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

if ! ip netns add "$NS"; then
    echo "soak: no network namespace can be made here" >&2
    exit 77
fi
ip -n "$NS" link set lo up
# The server's address and one per signing-in client, all on the
# namespace's own loopback: no traffic leaves it.
ip -n "$NS" addr add 10.99.0.1/32 dev lo
for i in 1 2 3 4 5 6; do ip -n "$NS" addr add "10.99.0.$((10 + i))/32" dev lo; done

cp "$BUILD/bin/zevra-brokerd" "$BUILD/bin/zevra-api" "$BUILD/bin/zevra-devaccount" "$TREE/"
cp bench/soak/soak.py scripts/broker-paths.list "$TREE/"
chown -R "$RUNAS:$RUNAS" "$TREE"
chmod 0755 "$TREE"

status=0
ip netns exec "$NS" setpriv --reuid="$RUNAS" --regid="$RUNAS" --clear-groups \
    "$PYTHON" "$TREE/soak.py" --seconds "$SECS" --tree "$TREE" --server 10.99.0.1 \
    --paths "$TREE/broker-paths.list" --kill-every "${SOAK_KILL_EVERY:-10-30}" \
    --clients 10.99.0.11,10.99.0.12,10.99.0.13,10.99.0.14,10.99.0.15,10.99.0.16 || status=$?
exit "$status"
