#!/usr/bin/env bash
# Resident memory of the real daemon under clients that hold their responses
# back, and per idle TLS connection beside nginx with the same TLS settings
# (TLS 1.3, HTTP/2, the daemon's certificate), in the same run.
#
#   bench/stalled_clients_bench.sh
#
# Goals: 4 connections x 250 zero-window streams of the reference script grow
# the daemon by less than 64 MiB and it is back within 10 % of idle after they
# close; an idle TLS connection costs at most twice what it costs nginx.
#
# Environment:
#   CONNS STREAMS   the stalled clients (default 4 x 250); IDLE idle connections (500)
#   BUILD_DIR       where the build goes (default build-bench); BUILD_TYPE (RelWithDebInfo)
#   TOLVU           an already built tolvu to measure instead
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
CONNS=${CONNS:-4}
STREAMS=${STREAMS:-250}
IDLE=${IDLE:-500}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
BUILD_DIR=${BUILD_DIR:-$root/build-bench}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-4-7}

# shellcheck source=bench/h2load_vs_nginx.sh
. "$here/h2load_vs_nginx.sh"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing: nginx (apt-get install nginx-light, with policy-rc.d exit 101)" >&2; exit 2; }

cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTOLVU_BUILD_TESTS=OFF \
  -DTOLVU_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD_DIR" --target tolvu_bench_stalled_clients -- -j6 >/dev/null
[ -n "${TOLVU:-}" ] || { cmake --build "$BUILD_DIR" --target tolvu -- -j6 >/dev/null; TOLVU=$BUILD_DIR/cli/tolvu; }
client=$BUILD_DIR/bench/tolvu_bench_stalled_clients

api_port=$(free_port)
mkdir -p "$work/home"
env CONFIG_DIR="$work/config" DATA_DIR="$work/data" LOGS_DIR="$work/logs" HOME="$work/home" CONFIG_PATH= \
  API_PORT="$api_port" HTTP_PORT="$(free_port)" HTTPS_PORT="$(free_port)" WIREGUARD_PORT="$(free_port)" \
  API_HOST=127.0.0.1 NOTIFY_SOCKET= TOLVU_API_WRITE_TIMEOUT=60s \
  "${pin_server[@]}" "$TOLVU" start >"$work/daemon.log" 2>&1 &
daemon=$!
pids+=("$daemon")
wait_port "$api_port"
for _ in $(seq 1 100); do grep -q "Starting API Socket server" "$work/daemon.log" && break; sleep 0.1; done
ca=$work/config/api/ca.pem
# The script once in full, so its first answer's allocations are not counted as growth.
curl -sS --cacert "$ca" --http2 "https://localhost:$api_port/scalar.js" -o /dev/null

echo "== $CONNS x $STREAMS zero-window streams of /scalar.js (daemon RSS)"
"${pin_client[@]}" "$client" stalled "$api_port" "$ca" "$daemon" "$CONNS" "$STREAMS" /scalar.js | tee "$work/stalled"

echo "== $IDLE idle TLS connections"
cp "$root/embed/files/robots.txt" "$work/www/robots.txt" 2>/dev/null || echo ok >"$work/www/robots.txt"
start_nginx "$NGINX" "$work/config/api/api.crt" "$work/config/api/api.key"
nginx_port=${nginx_base##*:}
nginx_master=${pids[-1]}
sleep 0.5
nginx_pids=$(echo "$nginx_master" $(pgrep -P "$nginx_master") | tr ' ' ',')
echo "-- tolvu"
"${pin_client[@]}" "$client" idle "$api_port" "$ca" "$daemon" "$IDLE" | tee "$work/idle-ours"
echo "-- nginx (master and workers)"
"${pin_client[@]}" "$client" idle "$nginx_port" "$ca" "$nginx_pids" "$IDLE" | tee "$work/idle-nginx"

val() { sed -n "s/^$2 //p" "$1"; }
ours=$(val "$work/idle-ours" per_conn_kib)
theirs=$(val "$work/idle-nginx" per_conn_kib)
python3 - "$(val "$work/stalled" growth_mib)" "$(val "$work/stalled" after_vs_idle_pct)" "$ours" "$theirs" <<'PY'
import sys
growth, after, ours, theirs = map(float, sys.argv[1:])
ratio = ours / theirs if theirs > 0 else float("inf")
print(f"stalled growth {growth:.1f} MiB (goal < 64): {'ok' if growth < 64 else 'MISSED'}")
print(f"after close {after:+.1f} % of idle (goal within 10): {'ok' if abs(after) <= 10 else 'MISSED'}")
print(f"idle TLS connection: tolvu {ours:.1f} KiB, nginx {theirs:.1f} KiB, ratio {ratio:.2f} (goal <= 2): "
      f"{'ok' if ratio <= 2 else 'MISSED'}")
PY
