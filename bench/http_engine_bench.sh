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

# shellcheck source=bench/h2load_vs_nginx.sh
. "$here/h2load_vs_nginx.sh"
need openssl "apt-get install openssl"
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "installing nginx (its service is kept from starting)" >&2
  guard=/usr/sbin/policy-rc.d
  placed=0
  if [ ! -e "$guard" ]; then printf '#!/bin/sh\nexit 101\n' >"$guard"; chmod 0755 "$guard"; placed=1; fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nginx-light >/dev/null
  if [ "$placed" = 1 ]; then rm -f "$guard"; fi
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$work/key.pem" \
  -out "$work/cert.pem" -days 2 -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  >/dev/null 2>&1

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
start_nginx "$NGINX" "$work/cert.pem" "$work/key.pem"
check_same_bytes "$ours_base" "$nginx_base"

echo "h2load -t 4 -c $CLIENTS -m $STREAMS -n $REQUESTS (TLS 1.3, HTTP/2), servers on cores ${SERVER_CORES}," \
  "$ROUNDS alternating rounds, median req/s"
compare ours "$ours_base"
if [ "$failed_any" != 0 ]; then
  echo "some requests failed" >&2
  exit 1
fi
