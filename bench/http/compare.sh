#!/bin/sh
# base/http against nginx on the same cores: bench_http_hello's small JSON
# answer and nginx (access log off) serving the same bytes as a static file,
# each server pinned to the first core (then the first four, nginx with as
# many workers), wrk pinned to four others with 64 connections. Rounds
# alternate between the two so that a busy machine hits both alike; the
# medians and their ratios are printed.
# Needs wrk and nginx, which scripts/setup does not install:
#   apt-get install wrk nginx-light
# Usage: bench/http/compare.sh [build-dir] [seconds]
set -eu
cd "$(dirname "$0")/../.."
BUILD="${1:-build/release}"
SECONDS_EACH="${2:-10}"
. bench/common.sh
command -v wrk >/dev/null || { echo "bench/http: wrk is not installed; apt-get install wrk" >&2; exit 1; }
need_nginx || exit 1
HELLO="$BUILD/bench/bench_http_hello"
[ -x "$HELLO" ] || { echo "bench/http: $HELLO is not built (cmake --preset release)" >&2; exit 1; }

DIR="$(mktemp -d /tmp/zevra-http-compare-XXXXXX)"
HPID=""
cleanup() {
    [ -n "$HPID" ] && kill -TERM "$HPID" 2>/dev/null && wait "$HPID" 2>/dev/null || true
    stop_nginx "$DIR"
    rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

HPORT="${ZEVRA_BENCH_PORT:-18490}"
NPORT=$((HPORT + 1))
BODY='{"message":"hello","ok":true}
'
printf '%-8s %-10s %12s %10s\n' cores server requests/s p99_us
for cores in 1 4; do
    taskset -c "$(server_cpus $cores)" "$HELLO" --tcp=127.0.0.1:$HPORT 2>"$DIR/hello.err" &
    HPID=$!
    start_nginx $cores $NPORT "$DIR" "$BODY"
    wait_up "http://127.0.0.1:$HPORT/hello" && wait_up "http://127.0.0.1:$NPORT/hello" || {
        echo "bench/http: a server did not come up" >&2
        cat "$DIR/hello.err" "$DIR/nginx/error.log" >&2
        exit 1
    }
    : >"$DIR/h"; : >"$DIR/n"
    r=0
    while [ $r -lt "$ROUNDS" ]; do
        wrk_once "http://127.0.0.1:$HPORT/hello" >>"$DIR/h"
        wrk_once "http://127.0.0.1:$NPORT/hello" >>"$DIR/n"
        r=$((r + 1))
    done
    hr=$(cut -d' ' -f1 "$DIR/h" | median); hp=$(cut -d' ' -f2 "$DIR/h" | median)
    nr=$(cut -d' ' -f1 "$DIR/n" | median); np=$(cut -d' ' -f2 "$DIR/n" | median)
    printf '%-8s %-10s %12s %10s\n' "$cores" base/http "$hr" "$hp" "$cores" nginx "$nr" "$np"
    awk -v hr="$hr" -v nr="$nr" -v hp="$hp" -v np="$np" -v c="$cores" 'BEGIN {
        printf "%-8s ratio      requests/s %.2fx (goal >= 1.0x), p99 %.2fx (goal <= 1.5x)\n", c, hr / nr, hp / np }'
    kill -TERM "$HPID"; wait "$HPID" 2>/dev/null || true; HPID=""
    stop_nginx "$DIR"
done
