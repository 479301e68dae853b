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

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing: $1 ($2)" >&2; exit 2; }; }
need h2load "apt-get install nghttp2-client"
need curl "apt-get install curl"
need python3 "python3"
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing: nginx (apt-get install nginx-light, with policy-rc.d exit 101)" >&2; exit 2; }

if [ -z "${TOLVU:-}" ]; then
  cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTOLVU_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target tolvu >/dev/null
  TOLVU=$BUILD_DIR/cli/tolvu
fi

pin_server=()
pin_client=()
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 8 ]; then
  pin_server=(taskset -c "$SERVER_CORES")
  pin_client=(taskset -c "$CLIENT_CORES")
fi

work=$(mktemp -d)
chmod 0755 "$work"  # nginx workers run unprivileged and read www/
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 400); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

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
mkdir -p "$work/www/v2" "$work/tmp"
curl -sSk --fail "$ours_base/v2/openapi.json" -o "$work/www/v2/openapi.json"
curl -sSk --fail "$ours_base/robots.txt" -o "$work/www/robots.txt"
port_nginx=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  # h2load keeps its connections for the whole run.
  keepalive_requests 10000000;
  types { application/json json; text/plain txt; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port_nginx ssl http2;
    ssl_certificate $work/config/api/api.crt;
    ssl_certificate_key $work/config/api/api.key;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
EOF
"${pin_server[@]}" "$NGINX" -c "$work/nginx.conf" -p "$work" >"$work/nginx.log" 2>&1 &
pids+=($!)
wait_port "$port_nginx"
nginx_base="https://127.0.0.1:$port_nginx"

for base in "$ours_base" "$nginx_base"; do
  for path in /v2/openapi.json /robots.txt; do
    if ! curl -sSk --http2 --fail "$base$path" -o "$work/check"; then echo "GET $base$path failed" >&2; exit 1; fi
    if ! cmp -s "$work/check" "$work/www$path"; then echo "$base$path does not serve the expected bytes" >&2; exit 1; fi
  done
done

failed_any=0
# run NAME URL -> "rps bad": bad counts requests that did not succeed
# (failed, errored, timed out or never sent), -1 when h2load did not finish.
run() {
  local out
  out=$(timeout "$((LIMIT + 15))" "${pin_client[@]}" h2load -t 4 -c "$CLIENTS" -m "$STREAMS" -n "$REQUESTS" \
    --warm-up-time=1 "$2" 2>&1) || true
  echo "$out" >"$work/h2load-$1.log"
  local rps total succeeded
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  total=$(echo "$out" | sed -n 's/^requests: \([0-9]*\) total.*/\1/p')
  succeeded=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
  if [ -z "$rps" ] || [ -z "$total" ] || [ -z "$succeeded" ]; then
    echo "h2load run $1 did not finish:" >&2
    echo "$out" | tail -5 >&2
    echo "0 -1"
    return
  fi
  echo "$rps $((REQUESTS - succeeded))"
}

median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(a) for a in sys.argv[1:]):.2f}")' "$@"; }

size_doc=$(stat -c %s "$work/www/v2/openapi.json")
echo "h2load -t 4 -c $CLIENTS -m $STREAMS -n $REQUESTS (TLS 1.3, HTTP/2), servers on cores ${SERVER_CORES}, median of $ROUNDS alternating rounds"
echo "daemon: $("$TOLVU" --version), /v2/openapi.json is $size_doc bytes; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %14s %8s %14s %8s %8s\n' path "tolvu req/s" failed "nginx req/s" failed ratio
# (failed: requests of all rounds that did not succeed)
for path in /v2/openapi.json /robots.txt; do
  name=$(basename "$path")
  ours_all=() nginx_all=() ours_failed=0 nginx_failed=0
  for round in $(seq 1 "$ROUNDS"); do
    read -r rps bad < <(run "ours-$name-$round" "$ours_base$path")
    ours_all+=("$rps")
    if [ "$bad" != 0 ]; then failed_any=1; fi
    ours_failed=$((ours_failed + (bad < 0 ? REQUESTS : bad)))
    read -r rps bad < <(run "nginx-$name-$round" "$nginx_base$path")
    nginx_all+=("$rps")
    if [ "$bad" != 0 ]; then failed_any=1; fi
    nginx_failed=$((nginx_failed + (bad < 0 ? REQUESTS : bad)))
  done
  ours_rps=$(median "${ours_all[@]}")
  nginx_rps=$(median "${nginx_all[@]}")
  ratio=$(python3 -c "print(f'{($ours_rps)/($nginx_rps):.2f}' if $nginx_rps > 0 else 'n/a')")
  printf '%-18s %14s %8s %14s %8s %8s\n' "$path" "$ours_rps" "$ours_failed" "$nginx_rps" "$nginx_failed" "${ratio}x"
  echo "  rounds: tolvu ${ours_all[*]}; nginx ${nginx_all[*]}"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed_any" != 0 ]; then
  echo "some requests failed" >&2
  exit 1
fi
