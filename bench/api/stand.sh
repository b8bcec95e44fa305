# Shared by the zevra-api benchmarks: the development broker and zevra-api
# from a build tree, each with its files in a temporary directory, on a
# loopback port, stopped on exit; start_api CORES starts zevra-api afresh on
# that many cores, sign_in signs the first account in (COOKIE). Sourced
# after bench/common.sh, with BUILD set; not run.
for tool in wrk curl taskset python3; do
    command -v "$tool" >/dev/null || { echo "bench/api: $tool is not installed" >&2; exit 1; }
done
ulimit -n 8192 2>/dev/null || true
for prog in zevra-brokerd zevra-api zevra-devaccount; do
    [ -x "$BUILD/bin/$prog" ] || { echo "bench/api: $BUILD/bin/$prog is not built" >&2; exit 1; }
done

DIR="$(mktemp -d /tmp/zevra-api-bench-XXXXXX)"
PIDS=""
cleanup() {
    for p in $PIDS; do kill -TERM "$p" 2>/dev/null || true; done
    for p in $PIDS; do wait "$p" 2>/dev/null || true; done
    stop_nginx "$DIR"
    rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

mkdir -p "$DIR/modules" "$DIR/log" "$DIR/db" "$DIR/web"
echo '<!doctype html><title>zevra</title>' >"$DIR/web/index.html"
B="$DIR/broker"
mkdir -p "$B/log" "$B/var"
cat >"$DIR/broker.conf" <<CONF
allow_unprivileged_broker = yes
broker_socket = $DIR/broker.sock
broker_audit_log = $B/log/broker-audit.log
broker_callers = $(id -u):core
modules_state = $B/modules-state/state.json
module_dir = $DIR/modules
log_dir = $B/log
wg_dir = $B/etc/wireguard
dnsmasq_conf = $B/etc/dnsmasq.d/zevra.conf
dnsmasq_log = $B/log/dnsmasq.log
fw_conf = $B/etc/nftables.conf
sysctl_dir = $B/etc/sysctl.d
ssh_accounts = no
os_updates = no
modules_catch_up = no
CONF
for key in fw_state_dir acme_state_dir apps_state_dir interfaces_state_dir media_state_dir restore_dir \
    split_state_dir wg_state_dir wifi_state_dir dhcp_state_dir blocklist_dir upgrade_dir nas_state_dir; do
    echo "$key = $B/var/$key" >>"$DIR/broker.conf"
done
# Each module program calls the broker as itself, under a user id of its
# own (see start_modules), as the master has them do.
MODULE_IDS=""
MODULE_UID=61000
if [ "${STAND_MODULES:-no}" = yes ]; then
    for MOD in "$BUILD"/bin/zevra-mod-*-linux; do
        [ -x "$MOD" ] || continue
        id="${MOD##*/zevra-mod-}"
        MODULE_IDS="$MODULE_IDS ${id%-linux}"
    done
    [ -n "$MODULE_IDS" ] || { echo "bench/api: no module program is built in $BUILD" >&2; exit 1; }
    n=$MODULE_UID
    for id in $MODULE_IDS; do
        sed -i "s|^broker_callers = .*|&, $n:$id|" "$DIR/broker.conf"
        # The manifest as installed, but for its socket and program.
        mkdir -p "$DIR/modules/$id"
        sed -e "s|\"socket\": \"[^\"]*\"|\"socket\": \"$DIR/mod-$id.sock\"|" \
            -e "s|\"exec\": \"[^\"]*\"|\"exec\": \"$(cd "$BUILD/bin" && pwd)/zevra-mod-$id-linux\"|" \
            "cmd/zevra-mod-$id-linux/module.json" >"$DIR/modules/$id/module.json"
        n=$((n + 1))
    done
fi
# The API needs only the broker's socket. As root, a broker would set up
# this machine's firewall, forwarding and files; here it runs as nobody in
# a network namespace of its own, so it can change nothing outside $B.
BROKER_AS=""
# Nobody's user and group; the module programs hold the group too (see
# start_modules).
BROKER_ID=65534
if [ "$(id -u)" = 0 ]; then
    BROKER_AS="unshare --net setpriv --reuid=$BROKER_ID --regid=$BROKER_ID --clear-groups"
    chown -R $BROKER_ID:$BROKER_ID "$B"
    chmod 0777 "$DIR"
fi
# Waits up to 20 s for a command to succeed; otherwise shows the log of
# what did not come up, and stops.
wait_until() {
    what="$1"
    log="$2"
    shift 2
    i=0
    until "$@"; do
        i=$((i + 1))
        if [ $i -gt 200 ]; then
            echo "bench/api: $what did not come up; its log:" >&2
            cat "$log" >&2
            exit 1
        fi
        sleep 0.1
    done
}
# With STAND_MODULES=yes, start_modules starts every module program of the
# build as `make run` does, each on its socket under $DIR with a manifest
# in module_dir pointing zevra-api at it, and waits for the sockets; called
# before start_api, which reads the manifests. As root, each runs as a user
# id of its own, without privileges, in a network namespace of its own: a
# module that would touch the network touches only that. Each holds the
# broker's group, so that the broker's socket (mode 0660) lets it in: one
# shut out would answer its cards from its "not reporting" path alone,
# without the broker's work behind them.
start_modules() {
    touch "$DIR/dnsmasq.log" "$DIR/dnsmasq.leases"
    chmod 0644 "$DIR/dnsmasq.log" "$DIR/dnsmasq.leases"
    n=$MODULE_UID
    for id in $MODULE_IDS; do
        mod="$(cd "$BUILD/bin" && pwd)/zevra-mod-$id-linux"
        case $id in
            dns) extra="-dnsmasq-log $DIR/dnsmasq.log -leases $DIR/dnsmasq.leases" ;;
            dhcp | wifi | net) extra="-leases $DIR/dnsmasq.leases" ;;
            *) extra="" ;;
        esac
        as=""
        [ "$(id -u)" = 0 ] && as="unshare --net setpriv --reuid=$n --regid=$n --groups=$BROKER_ID"
        # shellcheck disable=SC2086 # as and extra are lists of words
        $as "$mod" -socket "$DIR/mod-$id.sock" -broker "$DIR/broker.sock" $extra >>"$DIR/log/mod-$id.log" 2>&1 &
        PIDS="$PIDS $!"
        n=$((n + 1))
    done
    for id in $MODULE_IDS; do
        wait_until "module $id" "$DIR/log/mod-$id.log" test -S "$DIR/mod-$id.sock"
    done
}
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
blocklist_default_1_url = http://127.0.0.1:9/hosts
blocklist_default_2_url = http://127.0.0.1:9/domains
owners_url = http://127.0.0.1:9/ip2asn.tsv.gz
update_url = http://127.0.0.1:9/releases
CONF

"$BUILD/bin/zevra-devaccount" -db "$DIR/db/zevra.db" -user bench >/dev/null
$BROKER_AS "$BUILD/bin/zevra-brokerd" -f "$DIR/broker.conf" >"$DIR/log/broker.out" 2>&1 &
BROKER_PID=$!
PIDS="$PIDS $BROKER_PID"
URL="http://127.0.0.1:$PORT"
API_PID=""
# zevra-api sizes its serving threads by the cores it may run on when it
# starts, so it is started afresh on each set of cores measured.
start_api() {
    # Another benchmark's zevra-api on the port would be measured instead.
    if curl -s -o /dev/null "$URL/api/health"; then
        echo "bench/api: port $PORT is taken; choose another with ZEVRA_BENCH_PORT" >&2
        exit 1
    fi
    taskset -c "$(server_cpus "$1")" "$BUILD/bin/zevra-api" -f "$DIR/api.conf" >>"$DIR/log/api.out" 2>&1 &
    API_PID=$!
    PIDS="$PIDS $API_PID"
    wait_until zevra-api "$DIR/log/api.out" curl -s -o /dev/null "$URL/api/health"
}
stop_api() {
    kill -TERM "$API_PID" 2>/dev/null || true
    wait "$API_PID" 2>/dev/null || true
}
# The first-sign-in password leaves the session able to ask who it is,
# which is all this measures. Signed in afresh after each start: a server
# that has been running has written to its database since it opened it,
# and one that has not reads the database file's size on every query.
sign_in() {
    curl -s -o /dev/null -c "$DIR/cookies" -H 'Content-Type: application/json' \
        -d '{"username":"bench","password":"zevra"}' "$URL/api/session"
    COOKIE="$(awk '$6 == "zevra_session" { print $7 }' "$DIR/cookies")"
    [ -n "$COOKIE" ] || { echo "bench/api: sign-in failed" >&2; exit 1; }
    [ "$(curl -s -o /dev/null -w '%{http_code}' -b "zevra_session=$COOKIE" "$URL/api/session")" = 200 ] || {
        echo "bench/api: the session is not accepted" >&2
        exit 1
    }
}
