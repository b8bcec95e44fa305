#!/bin/sh
# Requests per second of the running zevra-api, measured with wrk: the
# signed-in "who am I" (GET /api/session) and the unauthenticated health
# probe (GET /api/health), with zevra-api started on the first core and then
# on the first four, wrk to four others with 64 connections, beside nginx on
# the same cores serving a static file and writing its access log, as
# zevra-api writes its own (the anchor; skipped when nginx is not
# installed: apt-get install nginx-light). Then 2,000 idle kept-alive
# connections: zevra-api's memory and threads while they are open and
# after they close. The development broker and zevra-api run as
# bench/api/stand.sh starts them.
# Usage: bench/api/wrk.sh [build-dir] [seconds]
set -eu
cd "$(dirname "$0")/../.."
BUILD="${1:-build/release}"
SECONDS_EACH="${2:-10}"
. bench/common.sh
. bench/api/stand.sh
start_api 1
sign_in

HAVE_NGINX=no
need_nginx && HAVE_NGINX=yes
NPORT=$((PORT + 1))
printf '%-6s %-24s %12s %10s %12s\n' cores request requests/s p99_us vs_nginx
for cores in 1 4; do
    [ "$cores" -eq 1 ] || { stop_api; start_api "$cores"; sign_in; }
    # zevra-api writes a line per request to its access log, so nginx
    # writes its own.
    [ $HAVE_NGINX = yes ] && start_nginx $cores $NPORT "$DIR" '{"message":"hello","ok":true}
' log && wait_up "http://127.0.0.1:$NPORT/hello"
    : >"$DIR/s"; : >"$DIR/h"; : >"$DIR/n"
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        wrk_once "$URL/api/session" -H "Cookie: zevra_session=$COOKIE" >>"$DIR/s"
        wrk_once "$URL/api/health" >>"$DIR/h"
        [ $HAVE_NGINX = yes ] && wrk_once "http://127.0.0.1:$NPORT/hello" >>"$DIR/n"
        r=$((r + 1))
    done
    nr=0
    [ $HAVE_NGINX = yes ] && nr=$(cut -d' ' -f1 "$DIR/n" | median)
    for f in s h n; do
        [ -s "$DIR/$f" ] || continue
        case $f in s) what="GET /api/session (in)";; h) what="GET /api/health";; n) what="nginx static file";; esac
        rps=$(cut -d' ' -f1 "$DIR/$f" | median); p99=$(cut -d' ' -f2 "$DIR/$f" | median)
        ratio=$(awk -v a="$rps" -v b="$nr" 'BEGIN { if (b > 0) printf "%.3fx", a / b; else print "-" }')
        printf '%-6s %-24s %12s %10s %12s\n' "$cores" "$what" "$rps" "$p99" "$ratio"
    done
    [ $HAVE_NGINX = yes ] && stop_nginx "$DIR"
done
echo "(goal: GET /api/health >= 1.0x nginx, GET /api/session >= 0.8x nginx, at 1 and 4 cores)"

python3 bench/idle_conns.py 127.0.0.1 "$PORT" "$API_PID" "${ZEVRA_BENCH_IDLE:-2000}" /api/session \
    "zevra_session=$COOKIE"
echo "(goal: <= 25 MB while held, back to idle after)"
