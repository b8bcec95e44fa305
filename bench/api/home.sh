#!/bin/sh
# Requests per second and p99 of the signed-in Home page (GET /api/home)
# beside the signed-in "who am I" (GET /api/session), zevra-api on four
# cores, wrk on four others with 64 connections. Every module program of
# the build runs and answers its cards: before measuring, the Home must
# carry every card of its catalogue, each module's declared cards among
# them, none of them "not reporting"; during the runs one answer in 64
# is checked for every card, and the answers found short are counted. The
# Home is measured twice: with no Home open anywhere, so that the cards
# are fetched again for the answers after each pass of the publisher has
# forgotten them, and with one Home open, subscribed to its cards. The
# development broker, the module programs and zevra-api run as
# bench/api/stand.sh starts them.
# Usage: bench/api/home.sh [build-dir] [seconds]
set -eu
cd "$(dirname "$0")/../.."
BUILD="${1:-build/release}"
SECONDS_EACH="${2:-10}"
CORES=4
# Its own port, apart from bench/api/wrk.sh's.
ZEVRA_BENCH_PORT="${ZEVRA_BENCH_PORT:-18490}"
. bench/common.sh
STAND_MODULES=yes
. bench/api/stand.sh
start_modules
start_api $CORES
# The Home wants an account past its first sign-in: the first-sign-in
# password is changed, then the account signs in afresh.
CSRF="$(curl -s -c "$DIR/cookies" -H 'Content-Type: application/json' \
    -d '{"username":"bench","password":"zevra"}' "$URL/api/session" |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get("csrf", ""))')"
[ "$(curl -s -o "$DIR/password.out" -w '%{http_code}' -b "$DIR/cookies" -H "X-CSRF-Token: $CSRF" \
    -H 'Content-Type: application/json' -d '{"current":"zevra","new":"bench-home-password-1"}' \
    "$URL/api/session/password")" = 200 ] || {
    echo "bench/api/home: the first-sign-in password could not be changed:" >&2
    cat "$DIR/password.out" >&2
    exit 1
}
curl -s -o /dev/null -c "$DIR/cookies" -H 'Content-Type: application/json' \
    -d '{"username":"bench","password":"bench-home-password-1"}' "$URL/api/session"
COOKIE="$(awk '$6 == "zevra_session" { print $7 }' "$DIR/cookies")"
[ "$(curl -s -o /dev/null -w '%{http_code}' -b "zevra_session=$COOKIE" "$URL/api/home")" = 200 ] || {
    echo "bench/api/home: the Home does not answer the signed-in account" >&2
    exit 1
}

# The Home as a browser first gets it: every card of the catalogue there,
# every module's declared cards in the catalogue. Prints the texts that
# show each card in an answer.
home_needles() {
    curl -s -b "zevra_session=$COOKIE" "$URL/api/home" >"$DIR/home.json"
    python3 - "$DIR/home.json" "$DIR/modules" <<'PY'
import json, os, sys
home = json.load(open(sys.argv[1]))
keys = [e["key"] for e in home["catalog"]]
problems = []
for mod in sorted(os.listdir(sys.argv[2])):
    with open(os.path.join(sys.argv[2], mod, "module.json")) as f:
        manifest = json.load(f)
    for card in manifest.get("cards", []):
        key = manifest["id"] + "/" + card["id"]
        if key not in keys:
            problems.append(key + " is not in the catalogue")
for key in keys:
    card = home["cards"].get(key)
    if card is None:
        problems.append(key + " has no card")
    elif card.get("note") == "not reporting":
        problems.append(key + " is not reporting")
if problems:
    sys.stderr.write("bench/api/home: the Home is not whole:\n  " + "\n  ".join(problems) + "\n")
    sys.exit(1)
print("|".join('"%s":{' % k for k in keys))
PY
}
# The first answer may come before the slower modules have answered (the
# Home waits a second at most); a whole one must follow within seconds.
i=0
until NEEDLES="$(home_needles 2>"$DIR/home.err")"; do
    i=$((i + 1))
    if [ $i -gt 20 ]; then
        cat "$DIR/home.err" >&2
        for id in $MODULE_IDS; do
            echo "--- module $id:" >&2
            tail -5 "$DIR/log/mod-$id.log" >&2
        done
        exit 1
    fi
    sleep 0.5
done
NCARDS=$(echo "$NEEDLES" | tr '|' '\n' | wc -l)
HOMEBYTES=$(wc -c <"$DIR/home.json")
echo "Home: $NCARDS cards from$MODULE_IDS and zevra-api, $HOMEBYTES bytes"

: >"$DIR/s"; : >"$DIR/h"; : >"$DIR/o"
# Two ways of asking for the Home: while no Home is open anywhere (each
# answer then waits for the cards the publisher forgot since; the worst
# case), and while one Home is open in a browser, subscribed to its card
# channels as the web page does after its first answer (the publisher then
# keeps the cards fresh on their periods).
CHANNELS="$(python3 -c 'import json, sys; print(",".join(json.load(open(sys.argv[1]))["channels"]))' "$DIR/home.json")"
r=0
while [ $r -lt "$ROUNDS" ]; do
    ZEVRA_BENCH_NEEDLES='"username":"bench"' \
        wrk_once "$URL/api/session" -s bench/api/home.lua -H "Cookie: zevra_session=$COOKIE" >>"$DIR/s"
    ZEVRA_BENCH_NEEDLES="$NEEDLES" \
        wrk_once "$URL/api/home" -s bench/api/home.lua -H "Cookie: zevra_session=$COOKIE" >>"$DIR/h"
    curl -s -N -o "$DIR/events.out" -b "zevra_session=$COOKIE" "$URL/api/events?ch=$CHANNELS" &
    LISTENER=$!
    i=0
    until grep -q '"cards"' "$DIR/events.out" 2>/dev/null; do
        i=$((i + 1))
        [ $i -le 100 ] || { echo "bench/api/home: the open Home got no cards pushed" >&2; exit 1; }
        sleep 0.1
    done
    ZEVRA_BENCH_NEEDLES="$NEEDLES" \
        wrk_once "$URL/api/home" -s bench/api/home.lua -H "Cookie: zevra_session=$COOKIE" >>"$DIR/o"
    kill "$LISTENER" 2>/dev/null || true
    wait "$LISTENER" 2>/dev/null || true
    r=$((r + 1))
done
printf '%-6s %-30s %12s %10s %14s %10s %8s\n' cores request requests/s p99_us short_of_1/64 vs_rps vs_p99
s_rps=$(cut -d' ' -f1 "$DIR/s" | median); s_p99=$(cut -d' ' -f2 "$DIR/s" | median)
for f in s h o; do
    case $f in
        s) what="GET /api/session (in)" ;;
        h) what="GET /api/home, no Home open" ;;
        o) what="GET /api/home, a Home open" ;;
    esac
    rps=$(cut -d' ' -f1 "$DIR/$f" | median); p99=$(cut -d' ' -f2 "$DIR/$f" | median)
    short=$(awk '{ n += $3 } END { print n + 0 }' "$DIR/$f")
    awk -v w="$what" -v c=$CORES -v r="$rps" -v p="$p99" -v n="$short" -v sr="$s_rps" -v sp="$s_p99" 'BEGIN {
        printf "%-6s %-30s %12s %10s %14s %9.3fx %7.2fx\n", c, w, r, p, n, r / sr, p / sp }'
done
echo "(goal: GET /api/home >= 0.5x the requests/s of GET /api/session, p99 <= 3x; no short answers)"
