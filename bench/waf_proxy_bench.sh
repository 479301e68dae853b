#!/usr/bin/env bash
# Proxy throughput with the WAF on (seed ruleset, blocking) against the same
# daemon with the WAF off, in one run on the same pinned cores: wrk
# (HTTP/1.1 keep-alive) through the proxy to an nginx origin answering a
# small static body, for a clean request. The runs alternate off/on ROUNDS
# times; req/s, p99 and errors per run, then the mean ratio on/off.
#
#   flock /work/notes/bench.lock bench/waf_proxy_bench.sh [path/to/tolvu]  (default: build-bench/cli/tolvu)
# Env: DURATION (s, 8), CONNS (64), ROUNDS (2), SERVER_CORES (9-11), ORIGIN_CORES (12), CLIENT_CORES (13-14).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-8}
CONNS=${CONNS:-64}
ROUNDS=${ROUNDS:-2}
SERVER_CORES=${SERVER_CORES:-9-11}
ORIGIN_CORES=${ORIGIN_CORES:-12}
CLIENT_CORES=${CLIENT_CORES:-13-14}

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
. "$here/bench/lib/servers.sh"
need wrk "apt-get install wrk"
need nginx "apt-get install nginx"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need taskset "apt-get install util-linux"
need_tolvu "$tolvu"
raise_file_limit

wait_for() {  # FILE TEXT
  for _ in $(seq 1 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for '$2' in $1" >&2
  tail -20 "$1" >&2
  exit 1
}

# The origin: nginx with a small static answer.
origin_port=$(free_port)
mkdir -p "$work/nginx"
{
  nginx_head "$work/nginx" 1
  cat <<CONF
  server {
    listen 127.0.0.1:$origin_port;
    location / { default_type text/plain; return 200 'hello from the origin\n'; }
  }
}
CONF
} >"$work/nginx/nginx.conf"
run_nginx "$work/nginx" "$ORIGIN_CORES" "$origin_port"

# The daemon logs at INFO: the reloads and the WAF's start are waited for in its log.
d="$work/tolvu"
http=$(free_port)
TOLVU_BENCH_LOG_LEVEL=INFO start_tolvu_daemon "$d" "$SERVER_CORES" "$http" "$(free_port)"
sock="$d/config/api/api.sock"
curl -sS --fail --unix-socket "$sock" -X POST -H "Content-Type: application/json" \
  --data "{\"domain\":\"shop.test\",\"type\":\"http\",\"target\":\"http://127.0.0.1:$origin_port\"}" \
  https://localhost/v2/proxies -o /dev/null -k
url="http://127.0.0.1:$http/products/42?ref=home&page=2"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: shop.test' "$url")" = 200 ] || { echo "proxy does not answer 200" >&2; exit 1; }

set_waf() {  # true|false
  python3 - "$d/config/config.json" "$1" <<'PY'
import json, sys
p, on = sys.argv[1], sys.argv[2] == "true"
c = json.load(open(p))
c["waf"] = {"enabled": on, "blockingEnabled": True}
json.dump(c, open(p, "w"), indent=2)
PY
  local n
  n=$(grep -c "Server reloaded successfully" "$d/daemon.log" || true)
  kill -HUP "$tolvu_pid"
  for _ in $(seq 1 600); do
    [ "$(grep -c "Server reloaded successfully" "$d/daemon.log" || true)" -gt "$n" ] && break
    sleep 0.05
  done
  if [ "$1" = true ]; then wait_for "$d/daemon.log" "waf: started in blocking mode"; fi
  # A matching request proves the check runs (403) or does not (200).
  curl -s -o /dev/null -w '%{http_code}' -H 'Host: shop.test' "http://127.0.0.1:$http/?q=union%20select%201"
}

run() {  # -> "rps p99_ms errors non2xx"
  local rps p99 sock non2xx _
  read -r rps _ p99 sock non2xx _ < <(wrk_measure "$CLIENT_CORES" 2 "$url" -H "Host: shop.test")
  echo "$rps $p99 $sock $non2xx"
}

echo "WAF on vs off through the proxy (server cores $SERVER_CORES, origin $ORIGIN_CORES, wrk $CLIENT_CORES, ${DURATION}s, $CONNS conns)"
printf "%-6s %-5s %10s %9s %7s %7s %s\n" round waf req/s p99_ms errors non2xx probe
off_sum=0; on_sum=0
for r in $(seq 1 "$ROUNDS"); do
  for mode in false true; do
    probe=$(set_waf "$mode")
    read -r rps p99 err non2xx < <(run)
    printf "%-6s %-5s %10s %9s %7s %7s %s\n" "$r" "$mode" "$rps" "$p99" "$err" "$non2xx" "$probe"
    if [ "$mode" = true ]; then on_sum=$((on_sum + rps)); else off_sum=$((off_sum + rps)); fi
  done
done
python3 -c "import sys; on, off = int(sys.argv[1]), int(sys.argv[2]); print(f'mean on/off: {on/off:.3f} (goal >= 0.9)')" "$on_sum" "$off_sum"
