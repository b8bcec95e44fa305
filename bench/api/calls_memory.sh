#!/bin/sh
# Memory of zevra-api and zevra-brokerd under a long run of broker calls:
# signed-in POST /api/broker/ping (each a call from zevra-api to the broker,
# with its deadline and its synced audit line) from wrk with 8 connections
# (CONNS=N for another number), for the time given. Prints each program's
# resident and proportional set size (RSS, PSS) idle before the load, at
# each tenth of it, at its end, and 1 s and 35 s after it stops (35 s: past
# the longest deadline a call arms), with the calls made. The development
# broker and zevra-api run as bench/api/stand.sh starts them, zevra-api on
# the first four cores.
# Usage: bench/api/calls_memory.sh [build-dir] [seconds]
set -eu
cd "$(dirname "$0")/../.."
BUILD="${1:-build/release}"
SECONDS_EACH="${2:-120}"
. bench/common.sh
. bench/api/stand.sh
start_api 4
sign_in
# The first account still has the published password, which allows
# nothing but "who am I" until it is changed.
CSRF="$(curl -s -b "zevra_session=$COOKIE" "$URL/api/session" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["csrf"])')"
[ "$(curl -s -o /dev/null -w '%{http_code}' -b "zevra_session=$COOKIE" -H "X-CSRF-Token: $CSRF" \
    -H 'Content-Type: application/json' -d '{"current":"zevra","new":"bench-calls-memory-1"}' \
    "$URL/api/session/password")" = 200 ] || { echo "bench/api: the password change failed" >&2; exit 1; }
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST -b "zevra_session=$COOKIE" -H "X-CSRF-Token: $CSRF" \
    "$URL/api/broker/ping")" = 200 ] || { echo "bench/api: POST /api/broker/ping failed" >&2; exit 1; }

# "RSS PSS" of a process, in kB.
mem() {
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$1/status")
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0)
    echo "$rss ${pss:-0}"
}
audit_lines() { wc -l <"$B/log/broker-audit.log"; }
row() {
    printf '%-22s %10s' "$1" "$2"
    for p in $API_PID $BROKER_PID; do set -- $(mem "$p"); printf ' %9s %9s' "$(($1 / 1024))" "$(($2 / 1024))"; done
    echo
}

cat >"$DIR/ping.lua" <<LUA
wrk.method = "POST"
wrk.headers["Cookie"] = "zevra_session=$COOKIE"
wrk.headers["X-CSRF-Token"] = "$CSRF"
LUA
printf '%-22s %10s %9s %9s %9s %9s\n' when calls api_rss api_pss brokerd_rss brokerd_pss
echo "(MB; calls: lines of the broker's audit log)"
sleep 2
row idle "$(audit_lines)"
taskset -c "$WRK_CPUS" wrk -t2 -c"${CONNS:-8}" -d"${SECONDS_EACH}s" -s "$DIR/ping.lua" "$URL/api/broker/ping" >"$DIR/wrk.out" &
WRK=$!
# A row at each tenth of the run, so that growth with the calls made
# shows as it goes rather than from two points.
START=$(date +%s)
for tenth in 1 2 3 4 5 6 7 8 9; do
    due=$((START + SECONDS_EACH * tenth / 10))
    now=$(date +%s)
    if [ "$due" -gt "$now" ]; then sleep $((due - now)); fi
    row "under load, $((tenth * 10))%" "$(audit_lines)"
done
wait "$WRK"
row "at the load's end" "$(audit_lines)"
sleep 1
row "1 s after" "$(audit_lines)"
sleep 34
row "35 s after" "$(audit_lines)"
grep -E 'Requests/sec|Non-2xx' "$DIR/wrk.out" || true
echo "(goal: no growth with the calls made; each program back within 2 MB of idle once the calls stop)"
