#!/usr/bin/env bash
# shellcheck disable=SC2034  # the per-server URLs are read through ${!name}
# Forwarding through the proxy beside nginx (proxy_pass with upstream
# keepalive) and HAProxy (mode http, http-reuse always), in one run: every
# proxy pinned to the same cores, one nginx origin on a core of its own, the
# load generator on another. wrk (HTTP/1.1 keep-alive, plain) with 1 KiB and
# 64 KiB answers, h2load (TLS 1.3 + HTTP/2 downstream, 1 KiB answers), on 1
# and 4 proxy cores: req/s, req/s per core, p50/p99, errors and the ratios
# to each peer. Then the RSS growth while one slow client downloads 1 GiB
# through the proxy.
#
# Run it alone on the benchmark cores, holding the lock:
#   flock /work/notes/bench.lock bench/proxy_forward_bench.sh [path/to/tolvu]
# (default binary: build-bench/cli/tolvu)
# Env: DURATION (s, 10), CONNS (64), STREAMS (10), CORE_SETS ("1 4"),
#      PROXY_CORES (first 4 of the set, "9-12"), ORIGIN_CORE (13), CLIENT_CORE (14), SLOW (1: run the 1 GiB download).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
CORE_SETS=${CORE_SETS:-"1 4"}
PROXY_FIRST=${PROXY_FIRST:-9}
ORIGIN_CORE=${ORIGIN_CORE:-13}
CLIENT_CORE=${CLIENT_CORE:-14}
SLOW=${SLOW:-1}

# shellcheck source=bench/lib/common.sh
source "$here/bench/lib/common.sh"
need wrk "apt-get install wrk"
need h2load "apt-get install nghttp2-client"
need nginx "apt-get install nginx"
need haproxy "apt-get install haproxy"
need curl "apt-get install curl"
need openssl "apt-get install openssl"
need python3 "apt-get install python3"
need taskset "apt-get install util-linux"
[ -x "$tolvu" ] || { echo "no tolvu binary at $tolvu (cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench tolvu)" >&2; exit 2; }
[ "$(nproc)" -gt "$CLIENT_CORE" ] || { echo "needs cores up to $CLIENT_CORE" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
client_pin=(taskset -c "$CLIENT_CORE")
host_hdr="bench.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host_hdr" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1
cat "$work/bench.crt" "$work/bench.key" >"$work/bench.pem"

# The origin: static answers of 1 KiB, 64 KiB and 1 GiB (sparse), on its own core.
origin_port=$(free_port)
mkdir -p "$work/origin/tmp" "$work/origin/www"
head -c 1024 /dev/urandom | base64 -w0 | head -c 1024 >"$work/origin/www/1k"
head -c 65536 /dev/urandom | base64 -w0 | head -c 65536 >"$work/origin/www/64k"
truncate -s 1G "$work/origin/www/1g"
cat >"$work/origin/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $work/origin/nginx.pid;
error_log $work/origin/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  open_file_cache max=16;
  sendfile on;
  client_body_temp_path $work/origin/tmp;
  proxy_temp_path $work/origin/tmp;
  fastcgi_temp_path $work/origin/tmp;
  uwsgi_temp_path $work/origin/tmp;
  scgi_temp_path $work/origin/tmp;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$origin_port backlog=4096;
    root $work/origin/www;
  }
}
CONF
taskset -c "$ORIGIN_CORE" nginx -c "$work/origin/nginx.conf" -p "$work/origin" >"$work/origin/nginx.log" 2>&1 &
origin_pid=$!
pids+=("$origin_pid")
wait_port "$origin_port"

cores_of() {  # N -> "9" or "9-12"
  if [ "$1" = 1 ]; then echo "$PROXY_FIRST"; else echo "$PROXY_FIRST-$((PROXY_FIRST + $1 - 1))"; fi
}

# start_tolvu CORES: sets tolvu_pid, tolvu_http, tolvu_https
start_tolvu() {
  local cores=$1 d="$work/tolvu-$1"
  mkdir -p "$d/config/api" "$d/home"
  cp "$work/bench.crt" "$d/config/api/api.crt"
  cp "$work/bench.key" "$d/config/api/api.key"
  local http https api
  http=$(free_port); https=$(free_port); api=$(free_port)
  env CONFIG_DIR="$d/config" DATA_DIR="$d/data" LOGS_DIR="$d/logs" HOME="$d/home" API_PORT="$api" \
    HTTP_HOST=127.0.0.1 HTTP_PORT="$http" HTTPS_PORT="$https" WIREGUARD_PORT="$(free_port)" TOLVU_LOG_LEVEL=WARN \
    taskset -c "$(cores_of "$cores")" "$tolvu" start >"$d/daemon.log" 2>&1 &
  tolvu_pid=$!
  pids+=("$tolvu_pid")
  (wait_port "$https") || { tail -5 "$d"/*.log >&2; exit 1; }
  for _ in $(seq 1 100); do [ -S "$d/config/api/api.sock" ] && break; sleep 0.1; done
  local site
  site=$(python3 -c 'import json,sys; print(json.dumps({"value": json.dumps({"id": "bench.test", "domain": "bench.test",
    "type": "http", "status": "active", "target": "127.0.0.1:" + sys.argv[1], "verifyTls": False,
    "preserveHost": True, "preservePath": True, "preserveQuery": True, "preserveHeaders": True,
    "strategy": "round_robin"})}))' "$origin_port")
  curl -sSk --fail --unix-socket "$d/config/api/api.sock" -X PUT -H "Content-Type: application/json" \
    --data "$site" https://localhost/v2/db/keys/proxies/bench.test >/dev/null
  tolvu_http="http://127.0.0.1:$http"
  tolvu_https="https://127.0.0.1:$https"
  # The record reaches the proxy through the store's callbacks: wait for the first forwarded answer.
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host_hdr" "$tolvu_http/1k")" = 200 ] && return 0
    sleep 0.1
  done
  echo "tolvu does not forward (see $d/daemon.log)" >&2
  exit 1
}

# start_nginx CORES: sets nginx_pid, nginx_http, nginx_https
start_nginx() {
  local cores=$1 d="$work/nginx-$1" http https
  mkdir -p "$d/tmp"
  http=$(free_port); https=$(free_port)
  cat >"$d/nginx.conf" <<CONF
worker_processes $cores;
worker_rlimit_nofile 65536;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $d/tmp;
  proxy_temp_path $d/tmp;
  fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp;
  scgi_temp_path $d/tmp;
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 1024;
  }
  server {
    listen 127.0.0.1:$http backlog=4096;
    listen 127.0.0.1:$https ssl http2 backlog=4096;
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    ssl_protocols TLSv1.3;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
    }
  }
}
CONF
  taskset -c "$(cores_of "$cores")" nginx -c "$d/nginx.conf" -p "$d" >"$d/nginx.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  (wait_port "$https") || { tail -5 "$d"/*.log >&2; exit 1; }
  nginx_http="http://127.0.0.1:$http"
  nginx_https="https://127.0.0.1:$https"
}

# start_haproxy CORES: sets haproxy_pid, haproxy_http, haproxy_https
start_haproxy() {
  local cores=$1 d="$work/haproxy-$1" http https
  mkdir -p "$d"
  http=$(free_port); https=$(free_port)
  cat >"$d/haproxy.cfg" <<CONF
global
  nbthread $cores
  maxconn 8000
  ssl-default-bind-options ssl-min-ver TLSv1.3
defaults
  mode http
  timeout connect 10s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 300s
  http-reuse always
frontend in
  bind 127.0.0.1:$http
  bind 127.0.0.1:$https ssl crt $work/bench.pem alpn h2,http/1.1
  default_backend origin
backend origin
  server o 127.0.0.1:$origin_port
CONF
  taskset -c "$(cores_of "$cores")" haproxy -db -f "$d/haproxy.cfg" >"$d/haproxy.log" 2>&1 &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  (wait_port "$https") || { tail -5 "$d"/*.log >&2; exit 1; }
  haproxy_http="http://127.0.0.1:$http"
  haproxy_https="https://127.0.0.1:$https"
}

# wrk_run URL -> "rps p50_ms p99_ms errors"
wrk_run() {
  local out
  out=$("${client_pin[@]}" wrk -t1 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: $host_hdr" "$1" 2>&1)
  echo "$out" >>"$work/wrk.log"
  python3 - "$out" <<'PY'
import re, sys
o = sys.argv[1]
def lat(tag):
    m = re.search(r"^\s*" + tag + r"%\s+([\d.]+)(us|ms|s)\s*$", o, re.M)
    if not m: return float("nan")
    v = float(m.group(1)); return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
m = re.search(r"Requests/sec:\s+([\d.]+)", o)
rps = float(m.group(1)) if m else 0.0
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
  out=$("${client_pin[@]}" h2load -t1 -c"$CONNS" -m"$STREAMS" -D "$DURATION" --warm-up-time=1 \
    -H ":authority: $host_hdr" --log-file="$log" "$1" 2>&1) || true
  echo "$out" >>"$work/h2load.log"
  python3 - "$out" "$log" <<'PY'
import re, sys
o, log = sys.argv[1], sys.argv[2]
m = re.search(r"finished in .*?, ([\d.]+) req/s", o)
rps = float(m.group(1)) if m else 0.0
m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", o)
err = (int(m.group(5)) + int(m.group(6)) + int(m.group(7))) if m else -1
lat = []
try:
    for line in open(log):
        parts = line.split()
        if len(parts) >= 3: lat.append(int(parts[2]) / 1000.0)  # microseconds
except FileNotFoundError:
    pass
lat.sort()
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
print(f"{rps:.0f} {p(0.5):.3f} {p(0.99):.3f} {err}")
PY
}

ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}x' if b > 0 else 'n/a')" "$1" "$2"; }

echo "origin: nginx on core $ORIGIN_CORE; load: core $CLIENT_CORE; proxies on cores $(cores_of 4) (first N)"
printf '%-5s %-24s %-8s %10s %10s %9s %9s %7s %8s %8s\n' cores test server "req/s" "req/s/core" "p50 ms" "p99 ms" errors "vs nginx" "vs hapx"
for cores in $CORE_SETS; do
  start_tolvu "$cores"
  start_nginx "$cores"
  start_haproxy "$cores"
  for test in "h1 1k" "h1 64k" "h2 1k"; do
    read -r proto size <<<"$test"
    declare -A rps p50 p99 err
    for server in tolvu nginx haproxy; do
      if [ "$proto" = h1 ]; then
        url_var="${server}_http"
        read -r rps[$server] p50[$server] p99[$server] err[$server] < <(wrk_run "${!url_var}/$size")
      else
        url_var="${server}_https"
        read -r rps[$server] p50[$server] p99[$server] err[$server] < <(h2_run "${!url_var}/$size")
      fi
    done
    label=$([ "$proto" = h1 ] && echo "HTTP/1.1 wrk $size" || echo "TLS1.3+h2 h2load $size")
    for server in tolvu nginx haproxy; do
      extra=""
      [ "$server" = tolvu ] && extra="$(ratio "${rps[tolvu]}" "${rps[nginx]}") $(ratio "${rps[tolvu]}" "${rps[haproxy]}")"
      printf '%-5s %-24s %-8s %10s %10s %9s %9s %7s %s\n' "$cores" "$label" "$server" "${rps[$server]}" \
        "$((${rps[$server]} / cores))" "${p50[$server]}" "${p99[$server]}" "${err[$server]}" "$extra"
    done
    best_p99=$(python3 -c "import sys; print(min(float(sys.argv[1]), float(sys.argv[2])))" "${p99[nginx]}" "${p99[haproxy]}")
    echo "      p99 tolvu / better peer: $(ratio "${p99[tolvu]}" "$best_p99")"
    unset rps p50 p99 err
  done
  if [ "$SLOW" = 1 ] && [ "$cores" = "$(echo "$CORE_SETS" | awk '{print $1}')" ]; then
    # One client taking 1 GiB at about 64 MiB/s through the proxy: the proxy's RSS growth.
    before=$(awk '/^VmRSS/ {print $2}' "/proc/$tolvu_pid/status")
    peak=$before
    "${client_pin[@]}" curl -s -o /dev/null --max-time 120 -w "%{size_download} bytes in %{time_total} s\n" --limit-rate 64M -H "Host: $host_hdr" "$tolvu_http/1g" &
    slow=$!
    while kill -0 "$slow" 2>/dev/null; do
      now=$(awk '/^VmRSS/ {print $2}' "/proc/$tolvu_pid/status")
      [ "$now" -gt "$peak" ] && peak=$now
      sleep 0.5
    done
    wait "$slow" || echo "slow download failed" >&2
    echo "1 GiB slow download through tolvu: RSS ${before} kB -> peak ${peak} kB (growth $((peak - before)) kB)"
  fi
  stop "$tolvu_pid"
  stop "$nginx_pid"
  stop "$haproxy_pid"
done
