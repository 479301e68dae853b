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
need wrk "apt-get install wrk"
need h2load "apt-get install nghttp2-client"
need nginx "apt-get install nginx"
need curl "apt-get install curl"
need openssl "apt-get install openssl"
need python3 "apt-get install python3"
need taskset "apt-get install util-linux"
[ -x "$tolvu" ] || { echo "no tolvu binary at $tolvu (cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench tolvu)" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

cores=$(python3 -c "
n = 0
for part in '$SERVER_CORES'.split(','):
    a, _, b = part.partition('-')
    n += int(b or a) - int(a) + 1
print(n)")
client_pin=(taskset -c "$CLIENT_CORES")
host="bench.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1

# The origin: two pages that may be cached for an hour.
mkdir -p "$work/origin/www" "$work/origin/tmp"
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
cat >"$work/origin/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/origin/nginx.pid;
error_log $work/origin/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/origin/tmp;
  proxy_temp_path $work/origin/tmp;
  fastcgi_temp_path $work/origin/tmp;
  uwsgi_temp_path $work/origin/tmp;
  scgi_temp_path $work/origin/tmp;
  types { text/html html; }
  server {
    listen 127.0.0.1:$origin_port;
    root $work/origin/www;
    add_header Cache-Control "max-age=3600";
  }
}
CONF
taskset -c "$ORIGIN_CORE" nginx -c "$work/origin/nginx.conf" -p "$work/origin" >"$work/origin/nginx.log" 2>&1 &
pids+=("$!")
wait_port "$origin_port"

# tolvu with a proxy record for the host pointing at the origin.
d="$work/tolvu"
mkdir -p "$d/config/api" "$d/home"
cp "$work/bench.crt" "$d/config/api/api.crt"
cp "$work/bench.key" "$d/config/api/api.key"
t_http=$(free_port); t_https=$(free_port)
env CONFIG_DIR="$d/config" DATA_DIR="$d/data" LOGS_DIR="$d/logs" HOME="$d/home" API_PORT="$(free_port)" \
  HTTP_HOST=127.0.0.1 HTTP_PORT="$t_http" HTTPS_PORT="$t_https" WIREGUARD_PORT="$(free_port)" TOLVU_LOG_LEVEL=WARN \
  taskset -c "$SERVER_CORES" "$tolvu" start >"$d/daemon.log" 2>&1 &
tolvu_pid=$!
pids+=("$tolvu_pid")
wait_port "$t_https"
for _ in $(seq 1 100); do [ -S "$d/config/api/api.sock" ] && break; sleep 0.1; done
site=$(python3 -c "
import json
print(json.dumps({'value': json.dumps({'id': '$host', 'domain': '$host', 'type': 'http', 'status': 'active',
  'target': '127.0.0.1:$origin_port', 'preserveHost': True, 'preservePath': True, 'preserveQuery': True,
  'preserveHeaders': True, 'strategy': 'primary_failover', 'compress': True})}))")
code=$(curl -sSk -o /dev/null -w '%{http_code}' --unix-socket "$d/config/api/api.sock" -X PUT \
  -H 'Content-Type: application/json' --data "$site" "https://localhost/v2/db/keys/proxies/$host")
[ "$code" = 200 ] || { echo "storing the proxy record answered $code" >&2; exit 1; }

# nginx caching the same origin on the same cores.
n="$work/nginx"
mkdir -p "$n/tmp" "$n/cache"
n_http=$(free_port); n_https=$(free_port)
cat >"$n/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 65536;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $n/tmp;
  proxy_temp_path $n/tmp;
  fastcgi_temp_path $n/tmp;
  uwsgi_temp_path $n/tmp;
  scgi_temp_path $n/tmp;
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
taskset -c "$SERVER_CORES" nginx -c "$n/nginx.conf" -p "$n" >"$n/nginx.log" 2>&1 &
pids+=("$!")
wait_port "$n_https"

# warm URL HEADER_NAME: the second answer must come from the cache with the origin's bytes.
warm() {
  local url=$1 name=$2 path=$3
  curl -sS -o /dev/null -H "Host: $host" "$url"
  curl -sS -D "$work/head" -o "$work/body" -H "Host: $host" "$url"
  grep -qi "^$name: HIT" "$work/head" || { echo "$url was not a cache hit:" >&2; cat "$work/head" >&2; exit 1; }
  cmp -s "$work/body" "$work/origin/www$path" || { echo "$url did not answer the origin's bytes" >&2; exit 1; }
}

# wrk_run URL -> "rps p50_ms p99_ms errors"
wrk_run() {
  local out
  out=$("${client_pin[@]}" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: $host" "$1" 2>&1)
  echo "$out" >>"$work/wrk.log"
  python3 - "$out" <<'PY'
import re, sys
o = sys.argv[1]
def lat(tag):
    m = re.search(r"^\s*" + tag + r"%\s+([\d.]+)(us|ms|s)\s*$", o, re.M)
    if not m: return float("nan")
    v = float(m.group(1)); return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", o).group(1))
err = 0
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", o)
if m: err += sum(int(x) for x in m.groups())
m = re.search(r"Non-2xx or 3xx responses: (\d+)", o)
if m: err += int(m.group(1))
print(f"{rps:.0f} {lat('50'):.3f} {lat('99'):.3f} {err}")
PY
}

# h2_run URL -> "rps p50_ms p99_ms errors"
h2_run() {
  local out log="$work/h2load-req.log"
  rm -f "$log"
  out=$("${client_pin[@]}" h2load -t2 -c"$CONNS" -m"$STREAMS" -D "$DURATION" --warm-up-time=1 \
    -H ":authority: $host" --log-file="$log" "$1" 2>&1) || true
  echo "$out" >>"$work/h2load.log"
  python3 - "$out" "$log" <<'PY'
import re, sys
o, log = sys.argv[1], sys.argv[2]
m = re.search(r"finished in .*?, ([\d.]+) req/s", o)
rps = float(m.group(1)) if m else 0.0
m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", o)
codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", o)
err = (int(m.group(6)) + int(m.group(7)) + int(codes.group(3)) + int(codes.group(4))) if (m and codes) else -1
lat = []
try:
    for line in open(log):
        parts = line.split()
        if len(parts) >= 3: lat.append(int(parts[2]) / 1000.0)
except FileNotFoundError:
    pass
lat.sort()
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
print(f"{rps:.0f} {p(0.5):.3f} {p(0.99):.3f} {err}")
PY
}

echo "cache hits: tolvu and nginx proxy_cache on cores $SERVER_CORES ($cores), clients on $CLIENT_CORES, origin on $ORIGIN_CORE"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %-22s %10s %10s %9s %9s %7s %7s\n' body "protocol/server" "req/s" "req/s/core" "p50 ms" "p99 ms" errors ratio
for path in /1k.html /256k.html; do
  warm "http://127.0.0.1:$t_http$path" Molvex-Cache "$path"
  warm "http://127.0.0.1:$n_http$path" X-Cache "$path"
  for proto in h1 h2; do
    if [ "$proto" = h1 ]; then
      read -r t_rps t_p50 t_p99 t_err < <(wrk_run "http://127.0.0.1:$t_http$path")
      read -r n_rps n_p50 n_p99 n_err < <(wrk_run "http://127.0.0.1:$n_http$path")
      label="HTTP/1.1 wrk"
    else
      read -r t_rps t_p50 t_p99 t_err < <(h2_run "https://127.0.0.1:$t_https$path")
      read -r n_rps n_p50 n_p99 n_err < <(h2_run "https://127.0.0.1:$n_https$path")
      label="TLS1.3+h2 h2load"
    fi
    ratio=$(python3 -c "print(f'{$t_rps/$n_rps:.2f}x' if $n_rps > 0 else 'n/a')")
    printf '%-10s %-22s %10s %10s %9s %9s %7s %7s\n' "$path" "$label tolvu" "$t_rps" "$((t_rps / cores))" "$t_p50" "$t_p99" "$t_err" "$ratio"
    printf '%-10s %-22s %10s %10s %9s %9s %7s\n' "$path" "$label nginx" "$n_rps" "$((n_rps / cores))" "$n_p50" "$n_p99" "$n_err"
  done
done
