#!/usr/bin/env bash
# A local RTMP ingest for the tests: nginx with its RTMP module on 127.0.0.1,
# application "dralox" recording every published stream as DIR/rec/NAME.flv.
#   rtmp.sh start DIR [PORT]
#                       writes DIR/nginx.conf, starts nginx, waits for the
#                       port, writes it to DIR/port (without PORT a free
#                       port is chosen)
#   rtmp.sh stop DIR    stops the nginx started there
#   rtmp.sh start-if-installed DIR
#                       as start, but without nginx only says so (exit 0):
#                       the tests that need the ingest then fail on their own
#                       and every other test still runs
# Needs: apt-get install nginx libnginx-mod-rtmp
set -u
cmd=${1:-}
D=${2:-}
if [ -z "$cmd" ] || [ -z "$D" ]; then
    echo "usage: $0 start|start-if-installed|stop DIR [PORT]" >&2
    exit 2
fi
module=/usr/lib/nginx/modules/ngx_rtmp_module.so

stop() {
    if [ -f "$D/server.pid" ]; then
        pid=$(cat "$D/server.pid")
        if kill -TERM "$pid" 2>/dev/null; then
            # Gone, or a zombie waiting for whoever adopted it to reap it.
            for _ in $(seq 50); do
                state=$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)
                [ -z "$state" ] || [ "$state" = Z ] && break
                sleep 0.05
            done
        fi
        rm -f "$D/server.pid" "$D/port"
    fi
}

case "$cmd" in
start|start-if-installed)
    if [ ! -x /usr/sbin/nginx ] || [ ! -f "$module" ]; then
        echo "nginx with the RTMP module is missing: apt-get install nginx libnginx-mod-rtmp" >&2
        [ "$cmd" = start-if-installed ] && exit 0
        exit 1
    fi
    mkdir -p "$D"
    D=$(cd "$D" && pwd)
    stop
    mkdir -p "$D/logs" "$D/rec" "$D/tmp"
    for attempt in 1 2 3 4 5; do
        port=${3:-}
        [ -n "$port" ] || port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
        cat > "$D/nginx.conf" <<CONF
load_module $module;
daemon off; master_process off; worker_processes 1;
pid $D/nginx.pid; error_log $D/logs/error.log info;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:$port; chunk_size 4096;
  application dralox { live on; record all; record_path $D/rec; record_unique off; } } }
CONF
        /usr/sbin/nginx -p "$D" -c "$D/nginx.conf" -e "$D/logs/error.log" >"$D/logs/stdout.log" 2>&1 </dev/null &
        pid=$!
        echo "$pid" > "$D/server.pid"
        for _ in $(seq 50); do
            if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
                echo "$port" > "$D/port"
                exit 0
            fi
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        stop
    done
    echo "nginx did not start; see $D/logs/error.log" >&2
    exit 1
    ;;
stop)
    stop
    ;;
*)
    echo "usage: $0 start|start-if-installed|stop DIR [PORT]" >&2
    exit 2
    ;;
esac
