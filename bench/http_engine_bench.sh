#!/usr/bin/env bash
# Side-by-side load test: h2load (TLS, HTTP/2, 4 threads, bounded count and
# time) against our HTTP engine and nginx serving the same bytes over TLS 1.3 +
# HTTP/2 on loopback, for a ~40 KB JSON document and a small robots.txt.
#
#   bench/http_engine_bench.sh
#
# Environment:
#   OURS_URL        base URL of an already running server to measure instead of
#                   the engine's bench server (e.g. https://127.0.0.1:8443 for
#                   the daemon); it must serve /v2/openapi.json and /robots.txt.
#   JSON_FILE       the JSON document both sides serve (default: generated, ~40 KB;
#                   with OURS_URL it is fetched from OURS_URL/v2/openapi.json).
#   ROBOTS_FILE     the robots.txt both sides serve (same rules).
#   REQUESTS        requests per run (default 100000); LIMIT seconds per run (60)
#   ROUNDS          alternating runs per side and path (default 3); the median counts
#   CLIENTS         h2load connections (default 64); STREAMS per connection (10)
#   SERVER_CORES    cores for the servers (default 0-3); CLIENT_CORES for h2load (4-7)
#   BUILD_DIR       where the Release build goes (default build-bench)
# Exit status 1 when any run had failed requests.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

REQUESTS=${REQUESTS:-100000}
LIMIT=${LIMIT:-60}
ROUNDS=${ROUNDS:-3}
CLIENTS=${CLIENTS:-64}
STREAMS=${STREAMS:-10}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-4-7}
BUILD_DIR=${BUILD_DIR:-$root/build-bench}

need() { command -v "$1" >/dev/null 2>&1 || { echo "missing: $1 ($2)" >&2; exit 2; }; }
need h2load "apt-get install nghttp2-client"
need openssl "apt-get install openssl"
need curl "apt-get install curl"
need python3 "python3"
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "installing nginx (its service is kept from starting)" >&2
  guard=/usr/sbin/policy-rc.d
  placed=0
  if [ ! -e "$guard" ]; then printf '#!/bin/sh\nexit 101\n' >"$guard"; chmod 0755 "$guard"; placed=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
  if [ "$placed" = 1 ]; then rm -f "$guard"; fi
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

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
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  >/dev/null 2>&1

mkdir -p "$work/www/v2"
if [ -n "${OURS_URL:-}" ] && [ -z "${JSON_FILE:-}" ]; then
  curl -sSk --fail "$OURS_URL/v2/openapi.json" -o "$work/www/v2/openapi.json"
  curl -sSk --fail "$OURS_URL/robots.txt" -o "$work/www/robots.txt"
else
  if [ -n "${JSON_FILE:-}" ]; then
    cp "$JSON_FILE" "$work/www/v2/openapi.json"
  else
    python3 - "$work/www/v2/openapi.json" <<'EOF'
import json, sys
paths = {}
for i in range(120):
    paths[f"/v2/items{i}/{{id}}"] = {"get": {"summary": f"Get item {i}", "operationId": f"getItem{i}",
        "responses": {"200": {"description": "The item", "content": {"application/json": {
            "schema": {"$ref": f"#/components/schemas/Item{i}"}}}}}}}
doc = {"openapi": "3.1.0", "info": {"title": "Bench API", "version": "2.0.0"}, "paths": paths}
open(sys.argv[1], "w").write(json.dumps(doc, indent=2)[:40960])
EOF
  fi
  if [ -n "${ROBOTS_FILE:-}" ]; then cp "$ROBOTS_FILE" "$work/www/robots.txt"; else
    printf 'User-agent: *\nDisallow: /\n' >"$work/www/robots.txt"
  fi
fi

# Our side.
if [ -n "${OURS_URL:-}" ]; then
  ours_base=$OURS_URL
else
  if [ ! -x "$BUILD_DIR/bench/tolvu_bench_http_engine" ] || [ "${REBUILD:-1}" = 1 ]; then
    cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVU_BUILD_BENCH=ON \
      -DTOLVU_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD_DIR" --target tolvu_bench_http_engine >/dev/null
  fi
  port_ours=$(free_port)
  "${pin_server[@]}" "$BUILD_DIR/bench/tolvu_bench_http_engine" serve --port "$port_ours" \
    --cert "$work/cert.pem" --key "$work/key.pem" --json "$work/www/v2/openapi.json" \
    --robots "$work/www/robots.txt" --io-threads 4 >"$work/ours.log" 2>&1 &
  pids+=($!)
  wait_port "$port_ours"
  ours_base="https://127.0.0.1:$port_ours"
fi

# nginx with the same bytes, certificate, protocol and worker count.
port_nginx=$(free_port)
cat >"$work/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  types { application/json json; text/plain txt; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port_nginx ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
EOF
mkdir -p "$work/tmp"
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
run() {  # run NAME URL -> "rps failed"
  local out
  out=$(timeout "$((LIMIT + 15))" "${pin_client[@]}" h2load -t 4 -c "$CLIENTS" -m "$STREAMS" -n "$REQUESTS" \
    --warm-up-time=1 "$2" 2>&1) || true
  echo "$out" >"$work/h2load-$1.log"
  local rps failed total succeeded
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  total=$(echo "$out" | sed -n 's/^requests: \([0-9]*\) total.*/\1/p')
  succeeded=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
  failed=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) failed.*/\1/p')
  if [ -z "$rps" ] || [ -z "$failed" ]; then
    echo "h2load run $1 did not finish:" >&2
    echo "$out" | tail -5 >&2
    failed_any=1
    echo "0 -1"
    return
  fi
  if [ "$failed" != 0 ] || [ "$succeeded" != "$total" ]; then failed_any=1; fi
  echo "$rps $failed"
}

median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.2f}")' "$@"; }

echo "h2load -t 4 -c $CLIENTS -m $STREAMS -n $REQUESTS (TLS 1.3, HTTP/2), servers on cores ${SERVER_CORES}," \
  "$ROUNDS alternating rounds, median req/s"
printf '%-18s %14s %8s %14s %8s %8s\n' path "ours req/s" failed "nginx req/s" failed ratio
for path in /v2/openapi.json /robots.txt; do
  name=$(basename "$path")
  ours_all=() nginx_all=() ours_failed=0 nginx_failed=0
  for round in $(seq 1 "$ROUNDS"); do
    read -r rps failed < <(run "ours-$name-$round" "$ours_base$path")
    ours_all+=("$rps")
    [ "$failed" = 0 ] || ours_failed=$failed
    read -r rps failed < <(run "nginx-$name-$round" "$nginx_base$path")
    nginx_all+=("$rps")
    [ "$failed" = 0 ] || nginx_failed=$failed
  done
  ours_rps=$(median "${ours_all[@]}")
  nginx_rps=$(median "${nginx_all[@]}")
  ratio=$(python3 -c "print(f'{$ours_rps/$nginx_rps:.2f}' if $nginx_rps > 0 else 'n/a')")
  printf '%-18s %14s %8s %14s %8s %8s\n' "$path" "$ours_rps" "$ours_failed" "$nginx_rps" "$nginx_failed" "${ratio}x"
  echo "  rounds: ours ${ours_all[*]} | nginx ${nginx_all[*]}"
done
if [ "$failed_any" != 0 ]; then
  echo "some requests failed; h2load logs were in $work" >&2
  exit 1
fi
