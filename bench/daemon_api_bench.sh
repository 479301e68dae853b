#!/usr/bin/env bash
# Side-by-side load test of the real daemon's API: h2load (TLS 1.3, HTTP/2,
# 4 threads, bounded count and time) against `tolvu start` on a private
# configuration and free ports, and nginx serving the same bytes (the
# daemon's own /v2/openapi.json and /robots.txt, fetched first) over TLS 1.3 +
# HTTP/2 with the same certificate.
#
#   bench/daemon_api_bench.sh
#
# Environment:
#   REQUESTS        requests per run (default 100000); LIMIT seconds per run (60)
#   ROUNDS          runs per server and path, alternating tolvu and nginx (3);
#                   the medians are reported (the machine may be shared)
#   CLIENTS         h2load connections (default 64); STREAMS per connection (10)
#   SERVER_CORES    cores for both servers (default 0-3); CLIENT_CORES for h2load (4-7)
#   BUILD_DIR       where the build goes (default build-bench); BUILD_TYPE (RelWithDebInfo)
#   TOLVU           an already built tolvu to measure instead
# Exit status 1 when any run had failed requests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

REQUESTS=${REQUESTS:-100000}
ROUNDS=${ROUNDS:-3}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
LIMIT=${LIMIT:-60}
CLIENTS=${CLIENTS:-64}
STREAMS=${STREAMS:-10}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-4-7}
BUILD_DIR=${BUILD_DIR:-$root/build-bench}

# shellcheck source=bench/h2load_vs_nginx.sh
. "$here/h2load_vs_nginx.sh"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing: nginx (apt-get install nginx-light, with policy-rc.d exit 101)" >&2; exit 2; }

if [ -z "${TOLVU:-}" ]; then
  cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTOLVU_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target tolvu >/dev/null
  TOLVU=$BUILD_DIR/cli/tolvu
fi

# The daemon, on its own directories and ports.
api_port=$(free_port)
mkdir -p "$work/home"
env CONFIG_DIR="$work/config" DATA_DIR="$work/data" LOGS_DIR="$work/logs" HOME="$work/home" CONFIG_PATH= \
  API_PORT="$api_port" HTTP_PORT="$(free_port)" HTTPS_PORT="$(free_port)" WIREGUARD_PORT="$(free_port)" \
  API_HOST=127.0.0.1 NOTIFY_SOCKET= \
  "${pin_server[@]}" "$TOLVU" start >"$work/daemon.log" 2>&1 &
pids+=($!)
wait_port "$api_port"
ours_base="https://127.0.0.1:$api_port"

# nginx gets the daemon's certificate and the daemon's bytes.
curl -sSk --fail "$ours_base/v2/openapi.json" -o "$work/www/v2/openapi.json"
curl -sSk --fail "$ours_base/robots.txt" -o "$work/www/robots.txt"
start_nginx "$NGINX" "$work/config/api/api.crt" "$work/config/api/api.key"
check_same_bytes "$ours_base" "$nginx_base"

size_doc=$(stat -c %s "$work/www/v2/openapi.json")
echo "h2load -t 4 -c $CLIENTS -m $STREAMS -n $REQUESTS (TLS 1.3, HTTP/2), servers on cores ${SERVER_CORES}, median of $ROUNDS alternating rounds"
echo "daemon: $("$TOLVU" --version), /v2/openapi.json is $size_doc bytes; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
compare tolvu "$ours_base"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed_any" != 0 ]; then
  echo "some requests failed" >&2
  exit 1
fi
