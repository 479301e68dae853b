#!/usr/bin/env bash
# Side-by-side load test of the real daemon's API: h2load (TLS 1.3, HTTP/2,
# 4 threads, bounded count and time) against `tolvu start` on a private
# configuration and free ports, and nginx serving the same bytes (the
# daemon's own /v2/openapi.json and /robots.txt, fetched first) over TLS 1.3 +
# HTTP/2 with the same certificate. Then an authenticated route of the daemon
# alone (nginx has none): GET /v2/api-tokens/<id> with a stored read token,
# through the gate's token lookup and the repository, with its p99 latency.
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

# The authenticated route: a stored read token reads its own record.
made=$(curl -sS --unix-socket "$work/config/api/api.sock" -H 'Content-Type: application/json' \
  --data '{"name":"bench","type":"read"}' https://localhost/v2/api-tokens -k)
token=$(echo "$made" | python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
token_id=${token:0:36}
auth_url="$ours_base/v2/api-tokens/$token_id"
code=$(curl -sSk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$auth_url")
[ "$code" = 200 ] || { echo "authenticated route answered $code" >&2; exit 1; }
auth_rps=() auth_p99=() auth_failed=0
for round in $(seq 1 "$ROUNDS"); do
  log="$work/h2load-auth-$round.requests"
  out=$(timeout "$((LIMIT + 15))" "${pin_client[@]}" h2load -t 4 -c "$CLIENTS" -m "$STREAMS" -n "$REQUESTS" \
    --warm-up-time=1 -H "authorization: Bearer $token" --log-file="$log" "$auth_url" 2>&1) || true
  echo "$out" >"$work/h2load-auth-$round.log"
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  succeeded=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
  [ -n "$rps" ] && [ -n "$succeeded" ] || { echo "h2load auth run $round did not finish" >&2; rps=0; succeeded=0; }
  auth_failed=$((auth_failed + REQUESTS - succeeded))
  auth_rps+=("$rps")
  # --log-file: start time, status, duration in microseconds, one request a line.
  auth_p99+=("$(python3 -c 'import sys
d=sorted(float(l.split()[2]) for l in open(sys.argv[1]) if len(l.split())>=3)
print(f"{d[min(len(d)-1,int(len(d)*0.99))]/1000:.2f}" if d else "n/a")' "$log")")
done
[ "$auth_failed" = 0 ] || failed_any=1
printf '%-18s %14s %8s %14s\n' "/v2/api-tokens/:Id" "$(median "${auth_rps[@]}")" "$auth_failed" \
  "p99 $(median "${auth_p99[@]}") ms"
echo "  rounds: tolvu ${auth_rps[*]}; p99 ms ${auth_p99[*]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ "$failed_any" != 0 ]; then
  echo "some requests failed" >&2
  exit 1
fi
