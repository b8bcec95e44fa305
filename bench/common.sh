# Shared by the benchmark scripts: wrk runs pinned to their own cores, a
# median of rounds, and an nginx serving one static file as the anchor.
# Sourced, not run.

# wrk's cores: the four after the servers' first four (or the machine's
# last ones when it has fewer than eight).
NCPU="$(nproc)"
if [ "$NCPU" -ge 8 ]; then WRK_CPUS="4-7"; else WRK_CPUS="$((NCPU / 2))-$((NCPU - 1))"; fi
WRK_CONNS="${ZEVRA_BENCH_CONNS:-64}"
ROUNDS="${ZEVRA_BENCH_ROUNDS:-3}"

# Cores 0..n-1, for the servers.
server_cpus() { if [ "$1" -le 1 ]; then echo 0; else echo "0-$(($1 - 1))"; fi; }

# One wrk run against a URL: prints "requests/s p99-microseconds", and a
# third number, the answers found short, when a script (bench/api/home.lua)
# counts them. Extra arguments go to wrk before the URL (headers, say).
wrk_once() {
    url="$1"
    shift
    taskset -c "$WRK_CPUS" wrk -t4 -c"$WRK_CONNS" -d"${SECONDS_EACH}s" --latency "$@" "$url" | awk '
        /Requests\/sec:/ { rps = $2 }
        $1 == "99%" {
            v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v)
            if (u == "us") p = v; else if (u == "ms") p = v * 1000; else if (u == "s") p = v * 1000000; else p = v
        }
        /Non-2xx/ { bad = 1 }
        /^Short answers:/ { short = $3 }
        END {
            if (bad) print "non-2xx answers" > "/dev/stderr"
            if (short != "") printf "%.0f %.0f %d\n", rps, p, short; else printf "%.0f %.0f\n", rps, p
        }'
}

# The median of numbers on standard input.
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Starts nginx with n workers pinned to the servers' cores, serving file at
# /hello on port; its pid file is in dir. The access log is off, unless a
# fifth argument "log" asks for nginx's own default line per request
# (combined), gathered and written as zevra-api writes its access log to a
# file: in 64 kB pieces, at least once a second.
start_nginx() {
    n="$1"; port="$2"; dir="$3"; body="$4"; access="access_log off;"
    [ "${5:-}" = log ] && access="access_log $dir/nginx/access.log combined buffer=64k flush=1s;"
    mkdir -p "$dir/nginx/www" "$dir/nginx/tmp"
    printf '%s' "$body" >"$dir/nginx/www/hello"
    # The workers run as an unprivileged user, who must reach the file.
    chmod 755 "$dir" "$dir/nginx" "$dir/nginx/www"
    chmod 644 "$dir/nginx/www/hello"
    cat >"$dir/nginx/nginx.conf" <<CONF
worker_processes $n;
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/error.log;
events { worker_connections 4096; }
http {
    $access
    client_body_temp_path $dir/nginx/tmp;
    proxy_temp_path $dir/nginx/tmp;
    fastcgi_temp_path $dir/nginx/tmp;
    uwsgi_temp_path $dir/nginx/tmp;
    scgi_temp_path $dir/nginx/tmp;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:$port;
        root $dir/nginx/www;
        location = /hello { default_type application/json; }
    }
}
CONF
    taskset -c "$(server_cpus "$n")" nginx -c "$dir/nginx/nginx.conf" -e "$dir/nginx/error.log"
}

stop_nginx() {
    [ -f "$1/nginx/nginx.pid" ] && kill -TERM "$(cat "$1/nginx/nginx.pid")" 2>/dev/null || true
    i=0
    while [ -f "$1/nginx/nginx.pid" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
}

# Waits until url answers.
wait_up() {
    i=0
    until curl -s -o /dev/null "$1"; do
        i=$((i + 1))
        [ $i -gt 200 ] && return 1
        sleep 0.1
    done
}

need_nginx() {
    command -v nginx >/dev/null && return 0
    echo "nginx is not installed, so there is no anchor; install it with: apt-get install nginx-light" >&2
    return 1
}
