#!/bin/sh
# Requests per second of the running zevra-api, measured with wrk: the
# signed-in "who am I" (GET /api/session) and the unauthenticated health
# probe (GET /api/health). Starts the development broker and zevra-api
# from a build tree, each with its files in a temporary directory, on a
# loopback port, and stops both afterwards.
# Usage: bench/api/wrk.sh [build-dir] [seconds]
set -eu
cd "$(dirname "$0")/../.."
BUILD="${1:-build/release}"
SECONDS_EACH="${2:-10}"
for tool in wrk curl; do
    command -v "$tool" >/dev/null || { echo "bench/api: $tool is not installed" >&2; exit 1; }
done
for prog in zevra-brokerd zevra-api zevra-devaccount; do
    [ -x "$BUILD/bin/$prog" ] || { echo "bench/api: $BUILD/bin/$prog is not built" >&2; exit 1; }
done

DIR="$(mktemp -d /tmp/zevra-api-wrk-XXXXXX)"
PIDS=""
cleanup() {
    for p in $PIDS; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

mkdir -p "$DIR/modules" "$DIR/log" "$DIR/db" "$DIR/web"
echo '<!doctype html><title>zevra</title>' >"$DIR/web/index.html"
cat >"$DIR/broker.conf" <<CONF
allow_unprivileged_broker = yes
broker_socket = $DIR/broker.sock
broker_audit_log = $DIR/log/broker-audit.log
broker_callers = $(id -u):core
modules_state = $DIR/modules-state/state.json
module_dir = $DIR/modules
log_dir = $DIR/log
wg_dir = $DIR/etc/wireguard
dnsmasq_conf = $DIR/etc/dnsmasq.d/zevra.conf
dnsmasq_log = $DIR/log/dnsmasq.log
ssh_accounts = no
CONF
PORT="${ZEVRA_BENCH_PORT:-18480}"
cat >"$DIR/api.conf" <<CONF
dev = yes
listen = 127.0.0.1:$PORT
db = $DIR/db/zevra.db
broker_socket = $DIR/broker.sock
module_dir = $DIR/modules
web_dir = $DIR/web
owners_dir = $DIR/owners
blocklist_dir = $DIR/blocklists
upgrade_dir = $DIR/upgrade
acme_cert_dir = $DIR/acme
CONF

"$BUILD/bin/zevra-devaccount" -db "$DIR/db/zevra.db" -user bench >/dev/null
"$BUILD/bin/zevra-brokerd" -f "$DIR/broker.conf" >"$DIR/log/broker.out" 2>&1 &
PIDS="$PIDS $!"
"$BUILD/bin/zevra-api" -f "$DIR/api.conf" >"$DIR/log/api.out" 2>&1 &
PIDS="$PIDS $!"

URL="http://127.0.0.1:$PORT"
i=0
until curl -s -o /dev/null "$URL/api/health"; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then
        echo "bench/api: zevra-api did not come up; its log:" >&2
        cat "$DIR/log/api.out" >&2
        exit 1
    fi
    sleep 0.1
done

# The first-sign-in password leaves the session able to ask who it is,
# which is all this measures.
curl -s -o /dev/null -c "$DIR/cookies" -H 'Content-Type: application/json' \
    -d '{"username":"bench","password":"zevra"}' "$URL/api/session"
COOKIE="$(awk '$6 == "zevra_session" { print $7 }' "$DIR/cookies")"
[ -n "$COOKIE" ] || { echo "bench/api: sign-in failed" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -b "zevra_session=$COOKIE" "$URL/api/session")" = 200 ] || {
    echo "bench/api: the session is not accepted" >&2
    exit 1
}

echo "== GET /api/session (signed in)"
wrk -t2 -c16 -d"${SECONDS_EACH}s" -H "Cookie: zevra_session=$COOKIE" "$URL/api/session"
echo "== GET /api/health (no session; answers $(curl -s -o /dev/null -w '%{http_code}' "$URL/api/health"))"
wrk -t2 -c16 -d"${SECONDS_EACH}s" "$URL/api/health"
