#!/usr/bin/env bash
# The proxy's response-cache hit path beside nginx proxy_cache serving the
# same cached answer from the same origin, in one run and pinned to the same
# cores: wrk (HTTP/1.1 keep-alive, plain) and h2load (TLS 1.3 + HTTP/2), for
# a 1 KiB and a 256 KiB answer; req/s, req/s per core, p50/p99, errors and
# the ratio. Both are warmed and checked to answer from their cache with the
# origin's bytes before the load starts.
#
#   flock /work/notes/bench.lock bench/proxy_cache_bench.sh [path/to/tolvu]   (default: build-bench/cli/tolvu)
# Env: DURATION (s, 10), CONNS (64), STREAMS (10), SERVER_CORES (9-10), ORIGIN_CORE (12), CLIENT_CORES (13-14).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
SERVER_CORES=${SERVER_CORES:-9-10}
ORIGIN_CORE=${ORIGIN_CORE:-12}
CLIENT_CORES=${CLIENT_CORES:-13-14}

# shellcheck source=bench/lib/common.sh
source "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
source "$here/bench/lib/servers.sh"
need_http_load
need_tolvu "$tolvu"
raise_file_limit

cores=$(cpu_count "$SERVER_CORES")
host="bench.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1

# The origin: two pages that may be cached for an hour.
mkdir -p "$work/origin/www"
python3 - "$work/origin/www" <<'PY'
import random, sys
random.seed(5)
words = ["proxy", "cache", "answer", "header", "origin", "value", "<p>", "</p>"]
for name, size in (("1k.html", 1024), ("256k.html", 262144)):
    s = ""
    while len(s) < size:
        s += random.choice(words) + " "
    open(f"{sys.argv[1]}/{name}", "w").write(s[:size])
PY
origin_port=$(free_port)
{
  nginx_head "$work/origin" 1
  cat <<CONF
  types { text/html html; }
  server {
    listen 127.0.0.1:$origin_port;
    root $work/origin/www;
    add_header Cache-Control "max-age=3600";
  }
}
CONF
} >"$work/origin/nginx.conf"
run_nginx "$work/origin" "$ORIGIN_CORE" "$origin_port"

# tolvu with a proxy record for the host pointing at the origin.
d="$work/tolvu"
t_http=$(free_port); t_https=$(free_port)
start_tolvu_daemon "$d" "$SERVER_CORES" "$t_http" "$t_https" "$work/bench.crt" "$work/bench.key"
api_put "$d" "proxies/$host" "{\"id\": \"$host\", \"domain\": \"$host\", \"type\": \"http\", \"status\": \"active\",
  \"target\": \"127.0.0.1:$origin_port\", \"preserveHost\": true, \"preservePath\": true, \"preserveQuery\": true,
  \"preserveHeaders\": true, \"strategy\": \"primary_failover\", \"compress\": true}"

# nginx caching the same origin on the same cores.
n="$work/nginx"
mkdir -p "$n/cache"
n_http=$(free_port); n_https=$(free_port)
{
  nginx_head "$n" "$cores"
  cat <<CONF
  proxy_cache_path $n/cache levels=1:2 keys_zone=answers:10m max_size=1g;
  upstream origin { server 127.0.0.1:$origin_port; keepalive 16; }
  server {
    listen 127.0.0.1:$n_http;
    listen 127.0.0.1:$n_https ssl http2;
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    ssl_protocols TLSv1.3;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_cache answers;
      add_header X-Cache \$upstream_cache_status;
    }
  }
}
CONF
} >"$n/nginx.conf"
run_nginx "$n" "$SERVER_CORES" "$n_https"

# warm URL HEADER_NAME: the second answer must come from the cache with the origin's bytes.
warm() {
  local url=$1 name=$2 path=$3
  curl -sS -o /dev/null -H "Host: $host" "$url"
  curl -sS -D "$work/head" -o "$work/body" -H "Host: $host" "$url"
  grep -qi "^$name: HIT" "$work/head" || { echo "$url was not a cache hit:" >&2; cat "$work/head" >&2; exit 1; }
  cmp -s "$work/body" "$work/origin/www$path" || { echo "$url did not answer the origin's bytes" >&2; exit 1; }
}

# wrk_run URL -> "rps p50_ms p99_ms errors"
wrk_run() { wrk_errors "$CLIENT_CORES" 2 all "$1" -H "Host: $host"; }

# h2_run URL -> "rps p50_ms p99_ms errors"
h2_run() { h2_errors "$CLIENT_CORES" 2 all "$1" -H ":authority: $host"; }

echo "cache hits: tolvu and nginx proxy_cache on cores $SERVER_CORES ($cores), clients on $CLIENT_CORES, origin on $ORIGIN_CORE"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
versus_header body
for path in /1k.html /256k.html; do
  warm "http://127.0.0.1:$t_http$path" Molvex-Cache "$path"
  warm "http://127.0.0.1:$n_http$path" X-Cache "$path"
  versus_nginx "$path" "$cores" "http://127.0.0.1:$t_http$path" "http://127.0.0.1:$n_http$path" \
    "https://127.0.0.1:$t_https$path" "https://127.0.0.1:$n_https$path"
done
