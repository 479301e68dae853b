#!/usr/bin/env bash
# The proxy answering a fixed gate response (404 for a host without a proxy
# record) beside nginx answering the same bytes with `return`, in one run and
# pinned to the same cores: wrk (HTTP/1.1 keep-alive, plain) and h2load
# (TLS 1.3 + HTTP/2), on 1 and 4 server cores; req/s per core, p50/p99,
# errors and the ratio; then the RSS of each with 10,000 idle keep-alive
# connections, on servers started fresh for it.
#
#   bench/proxy_gate_bench.sh [path/to/tolvu]   (default: build-bench/cli/tolvu)
# Env: DURATION (s, 10), WRK_WARMUP (s, 1: a wrk run first, not counted), CONNS (64), STREAMS (10),
#      IDLE (10000; 0 skips the idle row), CORE_SETS ("1 4"), SETTLE (s, 3), ROUNDS (4: runs per server and
#      protocol, alternating which server goes first, an even count so that each
#      order runs as often as the other; the rows give the medians),
# SERVER_CPU (first server core, 9), CLIENT_CPUS: the servers take
# SERVER_CPU .. SERVER_CPU+cores-1, the load generators CLIENT_CPUS (a taskset
# list; one wrk/h2load thread per CPU named). Without CLIENT_CPUS the load
# takes 13-14 for one server core, and 0-7 besides for more: two load threads
# cannot keep four server cores busy, and the row would measure the load.
# PEER_ACCESS_LOG=1: nginx writes an access log line per request too (combined
# format, buffer=64k flush=1s, under the run's work directory), as the daemon
# writes proxy.log; by default nginx logs nothing.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
export WRK_WARMUP=${WRK_WARMUP:-1}
ROUNDS=${ROUNDS:-4}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
IDLE=${IDLE:-10000}
CORE_SETS=${CORE_SETS:-"1 4"}
SERVER_CPU=${SERVER_CPU:-9}
CLIENT_CPUS=${CLIENT_CPUS:-}

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
. "$here/bench/lib/servers.sh"
need_http_load
need_tolvu "$tolvu"
[ "$(nproc --all)" -gt $((SERVER_CPU + 5)) ] || { echo "needs cores $SERVER_CPU..$((SERVER_CPU + 5))" >&2; exit 2; }
raise_file_limit

# clients_for CORES: the load generators' CPUs for that many server cores.
clients_for() {
  if [ -n "$CLIENT_CPUS" ]; then
    echo "$CLIENT_CPUS"
  elif [ "$1" -gt 1 ] && [ "$SERVER_CPU" -gt 8 ]; then
    echo "0-7,13-14"
  else
    echo "13-14"
  fi
}
server_cpus() { echo "$SERVER_CPU-$((SERVER_CPU + $1 - 1))"; }
host_hdr="nosite.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host_hdr" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1

# start_tolvu CORES [TAG]: sets tolvu_pid, tolvu_http, tolvu_https
start_tolvu() {
  local http https
  http=$(free_port); https=$(free_port)
  start_tolvu_daemon "$work/tolvu-$1${2:-}" "$(server_cpus "$1")" "$http" "$https" "$work/bench.crt" "$work/bench.key"
  tolvu_http="http://127.0.0.1:$http/"
  tolvu_https="https://127.0.0.1:$https/"
}

# start_nginx CORES BODY_FILE [TAG]: sets nginx_pid, nginx_http, nginx_https
start_nginx() {
  local d="$work/nginx-$1${3:-}" http https body
  http=$(free_port); https=$(free_port)
  body=$(python3 -c 'import sys; print(open(sys.argv[1]).read().replace("\\","\\\\").replace("\x27","\\\x27"), end="")' "$2")
  mkdir -p "$d"
  {
    nginx_head "$d" "$1"
    cat <<CONF
  default_type application/json;
  server {
    listen 127.0.0.1:$http;
    listen 127.0.0.1:$https ssl http2;
$(peer_access_log "$d")
    ssl_certificate $work/bench.crt;
    ssl_certificate_key $work/bench.key;
    ssl_protocols TLSv1.3;
    location / { return 404 '$body'; }
  }
}
CONF
  } >"$d/nginx.conf"
  run_nginx "$d" "$(server_cpus "$1")" "$https"
  nginx_http="http://127.0.0.1:$http/"
  nginx_https="https://127.0.0.1:$https/"
}

# wrk_run URL and h2_run URL -> "rps p50_ms p99_ms errors"; 404 is the answer expected here.
# (load_cpus, client_threads and client_pin are set for each core set below.)
wrk_run() { wrk_errors "$load_cpus" "$client_threads" socket "$1" -H "Host: $host_hdr" -H "Accept: application/json"; }
h2_run() { h2_errors "$load_cpus" "$client_threads" 5xx "$1" -H ":authority: $host_hdr" -H "accept: application/json"; }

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
  # One connection's worth of requests first, so the code of the request path
  # is paged in and counted before, not spread over the connections.
  "${client_pin[@]}" wrk -t1 -c1 -d1s -H "Host: $host_hdr" -H "Accept: application/json" "$1" >/dev/null
  sleep "${SETTLE:-3}"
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

versus_header cores
for cores in $CORE_SETS; do
  load_cpus=$(clients_for "$cores")
  client_threads=$(cpu_count "$load_cpus")
  client_pin=(taskset -c "$load_cpus")
  echo "servers on cores $(server_cpus "$cores"), load on cores $load_cpus"
  start_tolvu "$cores"
  curl -s -H "Host: $host_hdr" -H "Accept: application/json" -o "$work/body.json" "$tolvu_http"
  start_nginx "$cores" "$work/body.json"
  versus_nginx "$cores" "$cores" "$tolvu_http" "$nginx_http" "$tolvu_https" "$nginx_https"
  if [ "$IDLE" -gt 0 ] && [ "$cores" = "$(echo "$CORE_SETS" | awk '{print $NF}')" ]; then
    # On servers that served no load: memory a load left free would take the
    # new connections and hide what each one costs.
    kill "$tolvu_pid" "$nginx_pid" 2>/dev/null || true
    wait "$tolvu_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    start_tolvu "$cores" -idle
    start_nginx "$cores" "$work/body.json" -idle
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
