#!/usr/bin/env bash
# The proxy answering a fixed gate response (404 for a host without a proxy
# record) beside nginx answering the same bytes with `return`, in one run and
# pinned to the same cores: wrk (HTTP/1.1 keep-alive, plain) and h2load
# (TLS 1.3 + HTTP/2), on 1 and 4 server cores; req/s per core, p50/p99,
# errors and the ratio; then the RSS of each with 10,000 idle keep-alive
# connections.
#
#   bench/proxy_gate_bench.sh [path/to/tolvu]   (default: build-bench/cli/tolvu)
# Env: DURATION (s, 10), CONNS (64), STREAMS (10), IDLE (10000), CORE_SETS ("1 4"),
# SERVER_CPU (first server core, 9), CLIENT_CPUS (13-14): the servers take
# SERVER_CPU .. SERVER_CPU+cores-1, the load generators CLIENT_CPUS.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
IDLE=${IDLE:-10000}
CORE_SETS=${CORE_SETS:-"1 4"}
SERVER_CPU=${SERVER_CPU:-9}
CLIENT_CPUS=${CLIENT_CPUS:-13-14}

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
need wrk "apt-get install wrk"
need h2load "apt-get install nghttp2-client"
need nginx "apt-get install nginx"
need curl "apt-get install curl"
need openssl "apt-get install openssl"
need python3 "apt-get install python3"
need taskset "apt-get install util-linux"
[ -x "$tolvu" ] || { echo "no tolvu binary at $tolvu (cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench tolvu)" >&2; exit 2; }
[ "$(nproc --all)" -gt $((SERVER_CPU + 3)) ] || { echo "needs cores $SERVER_CPU.. and $CLIENT_CPUS" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

client_pin=(taskset -c "$CLIENT_CPUS")
server_cpus() { echo "$SERVER_CPU-$((SERVER_CPU + $1 - 1))"; }
host_hdr="nosite.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host_hdr" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1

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
    taskset -c "$(server_cpus "$cores")" "$tolvu" start >"$d/daemon.log" 2>&1 &
  tolvu_pid=$!
  pids+=("$tolvu_pid")
  wait_port "$https"
  tolvu_http="http://127.0.0.1:$http/"
  tolvu_https="https://127.0.0.1:$https/"
}

# start_nginx CORES BODY_FILE: sets nginx_pid, nginx_http, nginx_https
start_nginx() {
  local cores=$1 d="$work/nginx-$1" http https
  mkdir -p "$d/tmp"
  http=$(free_port); https=$(free_port)
  local body
  body=$(python3 -c 'import sys; print(open(sys.argv[1]).read().replace("\\","\\\\").replace("\x27","\\\x27"), end="")' "$2")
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
  default_type application/json;
  server {
    listen 127.0.0.1:$http;
    listen 127.0.0.1:$https ssl http2;
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    ssl_protocols TLSv1.3;
    location / { return 404 '$body'; }
  }
}
CONF
  taskset -c "$(server_cpus "$cores")" nginx -c "$d/nginx.conf" -p "$d" >"$d/nginx.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_port "$https"
  nginx_http="http://127.0.0.1:$http/"
  nginx_https="https://127.0.0.1:$https/"
}

# wrk_run URL -> "rps p50_ms p99_ms errors"
wrk_run() {
  local out
  out=$("${client_pin[@]}" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: $host_hdr" \
    -H "Accept: application/json" "$1" 2>&1)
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
# 404 is the expected answer here; wrk counts it as non-2xx, which is not an error.
print(f"{rps:.0f} {lat('50'):.3f} {lat('99'):.3f} {err}")
PY
}

# h2_run URL -> "rps p50_ms p99_ms errors"
h2_run() {
  local out log="$work/h2load-req.log"
  rm -f "$log"
  out=$("${client_pin[@]}" h2load -t2 -c"$CONNS" -m"$STREAMS" -D "$DURATION" --warm-up-time=1 \
    -H ":authority: $host_hdr" -H "accept: application/json" --log-file="$log" "$1" 2>&1) || true
  echo "$out" >>"$work/h2load.log"
  python3 - "$out" "$log" <<'PY'
import re, sys, statistics
o, log = sys.argv[1], sys.argv[2]
m = re.search(r"finished in .*?, ([\d.]+) req/s", o)
rps = float(m.group(1)) if m else 0.0
m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", o)
codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", o)
err = (int(m.group(6)) + int(m.group(7)) + int(codes.group(4))) if (m and codes) else -1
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

rss_kb() {  # PID and its children
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$total"
}

# idle_rss URL PID -> "before_kb after_kb per_conn_bytes"
idle_rss() {
  local before after port=${1##*:}
  port=${port%/}
  before=$(rss_kb "$2")
  "${client_pin[@]}" python3 - "$port" "$IDLE" "$host_hdr" "$work/idle.ready" <<'PY' &
import socket, sys, time, os
port, n, host, ready = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
conns = []
req = f"GET / HTTP/1.1\r\nHost: {host}\r\nAccept: application/json\r\n\r\n".encode()
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    conns.append(s)
for s in conns:  # read each answer so every connection sits idle, kept alive
    s.settimeout(10)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(65536)
open(ready, "w").close()
time.sleep(30)
PY
  local holder=$!
  for _ in $(seq 1 600); do [ -e "$work/idle.ready" ] && break; sleep 0.1; done
  sleep 1
  after=$(rss_kb "$2")
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  rm -f "$work/idle.ready"
  echo "$before $after $(( (after - before) * 1024 / IDLE ))"
}

printf '%-6s %-22s %10s %10s %9s %9s %7s %7s\n' cores "protocol/server" "req/s" "req/s/core" "p50 ms" "p99 ms" errors ratio
for cores in $CORE_SETS; do
  start_tolvu "$cores"
  curl -s -H "Host: $host_hdr" -H "Accept: application/json" -o "$work/body.json" "$tolvu_http"
  start_nginx "$cores" "$work/body.json"
  for proto in h1 h2; do
    if [ "$proto" = h1 ]; then
      read -r t_rps t_p50 t_p99 t_err < <(wrk_run "$tolvu_http")
      read -r n_rps n_p50 n_p99 n_err < <(wrk_run "$nginx_http")
      label="HTTP/1.1 wrk"
    else
      read -r t_rps t_p50 t_p99 t_err < <(h2_run "$tolvu_https")
      read -r n_rps n_p50 n_p99 n_err < <(h2_run "$nginx_https")
      label="TLS1.3+h2 h2load"
    fi
    ratio=$(python3 -c "print(f'{$t_rps/$n_rps:.2f}x' if $n_rps > 0 else 'n/a')")
    printf '%-6s %-22s %10s %10s %9s %9s %7s %7s\n' "$cores" "$label tolvu" "$t_rps" "$((t_rps / cores))" "$t_p50" "$t_p99" "$t_err" "$ratio"
    printf '%-6s %-22s %10s %10s %9s %9s %7s\n' "$cores" "$label nginx" "$n_rps" "$((n_rps / cores))" "$n_p50" "$n_p99" "$n_err"
  done
  if [ "$cores" = "$(echo "$CORE_SETS" | awk '{print $NF}')" ]; then
    read -r tb ta tper < <(idle_rss "$tolvu_http" "$tolvu_pid")
    read -r nb na nper < <(idle_rss "$nginx_http" "$nginx_pid")
    echo "idle keep-alive connections: $IDLE"
    echo "  tolvu RSS ${tb} kB -> ${ta} kB, ${tper} bytes per connection"
    echo "  nginx RSS ${nb} kB -> ${na} kB, ${nper} bytes per connection"
    python3 -c "print(f'  ratio per connection: {$tper/$nper:.2f}x' if $nper > 0 else '  ratio: n/a')"
  fi
  kill "$tolvu_pid" "$nginx_pid" 2>/dev/null || true
  wait "$tolvu_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
done
