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
# Env: DURATION (s, 10), WRK_WARMUP (s, 1: a wrk run first, not counted), CONNS (64), STREAMS (10), CORE_SETS ("1 4"),
#      ROUNDS (4: runs per proxy and test, the order of the proxies reversed every other
#      round, an even count so that each order runs as often as the other; the rows
#      give the median req/s, p50 and p99 and the errors of all rounds),
#      PROXY_FIRST (9: proxies on 9..9+N-1), ORIGIN_CORES (13), CLIENT_CORES (14), SLOW (1: run the 1 GiB download),
#      PEER_ACCESS_LOG (0; 1: the peers log every request as the daemon writes proxy.log: nginx its
#      combined format, buffer=64k flush=1s, HAProxy its HTTP log to its standard output, sent to a
#      file; both under the run's work directory. The origin logs nothing either way),
#      FRAME_CHECK (1: refuse a binary whose per-request coroutine frames outgrew the loop's
#      recycled frame blocks, see bench/lib/frames.sh; 0: only report it).
# ORIGIN_CORES and CLIENT_CORES take taskset lists ("5-6"): the origin runs one nginx
# worker and the load generators one thread per CPU named, so on an otherwise idle
# machine the 4-core rows can be run below the one-core origin's and client's ceiling.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
export WRK_WARMUP=${WRK_WARMUP:-1}
CONNS=${CONNS:-64}
STREAMS=${STREAMS:-10}
CORE_SETS=${CORE_SETS:-"1 4"}
PROXY_FIRST=${PROXY_FIRST:-9}
ORIGIN_CORES=${ORIGIN_CORES:-${ORIGIN_CORE:-13}}
CLIENT_CORES=${CLIENT_CORES:-${CLIENT_CORE:-14}}
SLOW=${SLOW:-1}
ROUNDS=${ROUNDS:-4}
declare -A last

# shellcheck source=bench/lib/common.sh
source "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
source "$here/bench/lib/servers.sh"
need_http_load
need haproxy "apt-get install haproxy"
need_tolvu "$tolvu"
# shellcheck source=bench/lib/frames.sh
source "$here/bench/lib/frames.sh"
check_frames "$tolvu" || { echo "not measured (FRAME_CHECK=0 measures it anyway)" >&2; exit 2; }
taskset -c "$ORIGIN_CORES,$CLIENT_CORES,$PROXY_FIRST-$((PROXY_FIRST + 3))" true 2>/dev/null ||
  { echo "needs cores $PROXY_FIRST-$((PROXY_FIRST + 3)), $ORIGIN_CORES and $CLIENT_CORES" >&2; exit 2; }
origin_workers=$(cpu_count "$ORIGIN_CORES")
client_threads=$(cpu_count "$CLIENT_CORES")
raise_file_limit

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
host_hdr="bench.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host_hdr" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1
cat "$work/bench.crt" "$work/bench.key" >"$work/bench.pem"

# The origin: static answers of 1 KiB, 64 KiB and 1 GiB (sparse), on cores of its own.
origin_port=$(free_port)
mkdir -p "$work/origin/www"
# Three random bytes make four characters, so no cut is needed: a head that
# cut base64's output short killed it with SIGPIPE now and then, and pipefail
# ended the run without a word.
head -c 768 /dev/urandom | base64 -w0 >"$work/origin/www/1k"
head -c 49152 /dev/urandom | base64 -w0 >"$work/origin/www/64k"
truncate -s 1G "$work/origin/www/1g"
{
  nginx_head "$work/origin" "$origin_workers"
  cat <<CONF
  open_file_cache max=16;
  sendfile on;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$origin_port backlog=4096;
    root $work/origin/www;
  }
}
CONF
} >"$work/origin/nginx.conf"
run_nginx "$work/origin" "$ORIGIN_CORES" "$origin_port"

cores_of() {  # N -> "9" or "9-12"
  if [ "$1" = 1 ]; then echo "$PROXY_FIRST"; else echo "$PROXY_FIRST-$((PROXY_FIRST + $1 - 1))"; fi
}

# start_tolvu CORES: sets tolvu_pid, tolvu_http, tolvu_https
start_tolvu() {
  local d="$work/tolvu-$1" http https
  http=$(free_port); https=$(free_port)
  start_tolvu_daemon "$d" "$(cores_of "$1")" "$http" "$https" "$work/bench.crt" "$work/bench.key"
  api_put "$d" proxies/bench.test "{\"id\": \"bench.test\", \"domain\": \"bench.test\", \"type\": \"http\",
    \"status\": \"active\", \"target\": \"127.0.0.1:$origin_port\", \"verifyTls\": false, \"preserveHost\": true,
    \"preservePath\": true, \"preserveQuery\": true, \"preserveHeaders\": true, \"strategy\": \"round_robin\"}"
  tolvu_http="http://127.0.0.1:$http"
  tolvu_https="https://127.0.0.1:$https"
  wait_answer "$tolvu_http/1k" "$host_hdr" 200
}

# start_nginx CORES: sets nginx_pid, nginx_http, nginx_https
start_nginx() {
  local d="$work/nginx-$1" http https
  http=$(free_port); https=$(free_port)
  mkdir -p "$d"
  {
    nginx_head "$d" "$1"
    cat <<CONF
  upstream origin {
    server 127.0.0.1:$origin_port;
    keepalive 1024;
  }
  server {
    listen 127.0.0.1:$http backlog=4096;
    listen 127.0.0.1:$https ssl http2 backlog=4096;
$(peer_access_log "$d")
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
  } >"$d/nginx.conf"
  run_nginx "$d" "$(cores_of "$1")" "$https"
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
$(haproxy_log_global)
  ssl-default-bind-options ssl-min-ver TLSv1.3
defaults
  mode http
  timeout connect 10s
  timeout client 60s
  timeout server 60s
  timeout http-keep-alive 300s
  http-reuse always
$(haproxy_log_defaults)
frontend in
  bind 127.0.0.1:$http
  bind 127.0.0.1:$https ssl crt $work/bench.pem alpn h2,http/1.1
  default_backend origin
backend origin
  server o 127.0.0.1:$origin_port
CONF
  taskset -c "$(cores_of "$cores")" haproxy -db -f "$d/haproxy.cfg" >"$d/access.log" 2>"$d/haproxy.log" &
  haproxy_pid=$!
  pids+=("$haproxy_pid")
  (wait_port "$https") || { tail -5 "$d"/*.log >&2; exit 1; }
  haproxy_http="http://127.0.0.1:$http"
  haproxy_https="https://127.0.0.1:$https"
}

# wrk_run URL -> "rps p50_ms p99_ms errors"
wrk_run() { wrk_errors "$CLIENT_CORES" "$client_threads" all "$1" -H "Host: $host_hdr"; }

# h2_run URL -> "rps p50_ms p99_ms errors"
h2_run() { h2_errors "$CLIENT_CORES" "$client_threads" all "$1" -H ":authority: $host_hdr"; }

echo "origin: nginx on cores $ORIGIN_CORES; load: cores $CLIENT_CORES; proxies on cores $(cores_of 4) (first N)"
printf '%-5s %-24s %-8s %10s %10s %9s %9s %7s %8s %8s\n' cores test server "req/s" "req/s/core" "p50 ms" "p99 ms" errors "vs nginx" "vs hapx"
for cores in $CORE_SETS; do
  start_tolvu "$cores"
  start_nginx "$cores"
  start_haproxy "$cores"
  for test in "h1 1k" "h1 64k" "h2 1k"; do
    read -r proto size <<<"$test"
    declare -A rps p50 p99 err all_rps all_p50 all_p99
    per=""
    for r in $(seq 1 "$ROUNDS"); do
      for server in $(round_order "$r" tolvu nginx haproxy); do
        if [ "$proto" = h1 ]; then
          url_var="${server}_http"
          read -r one_rps one_p50 one_p99 one_err < <(wrk_run "${!url_var}/$size")
        else
          url_var="${server}_https"
          read -r one_rps one_p50 one_p99 one_err < <(h2_run "${!url_var}/$size")
        fi
        all_rps[$server]+=" $one_rps" all_p50[$server]+=" $one_p50" all_p99[$server]+=" $one_p99"
        if [ "$one_err" -lt 0 ] || [ "${err[$server]:-0}" -lt 0 ]; then
          err[$server]=-1
        else
          err[$server]=$((${err[$server]:-0} + one_err))
        fi
        last[$server]=$one_rps
      done
      per+=" $(ratio "${last[tolvu]}" "${last[nginx]}")/$(ratio "${last[tolvu]}" "${last[haproxy]}")"
    done
    for server in tolvu nginx haproxy; do
      # shellcheck disable=SC2086  # the lists are space-separated numbers
      rps[$server]=$(median ${all_rps[$server]}) p50[$server]=$(median ${all_p50[$server]})
      # shellcheck disable=SC2086
      p99[$server]=$(median ${all_p99[$server]})
      rps[$server]=${rps[$server]%.*}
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
    [ "$ROUNDS" = 1 ] || echo "      ratio per round (vs nginx/vs hapx):$per"
    unset rps p50 p99 err all_rps all_p50 all_p99
  done
  if [ "$SLOW" = 1 ] && [ "$cores" = "$(echo "$CORE_SETS" | awk '{print $1}')" ]; then
    # One client taking 1 GiB at about 64 MiB/s through the proxy: the proxy's RSS growth.
    before=$(awk '/^VmRSS/ {print $2}' "/proc/$tolvu_pid/status")
    peak=$before
    taskset -c "$CLIENT_CORES" curl -s -o /dev/null --max-time 120 -w "%{size_download} bytes in %{time_total} s\n" --limit-rate 64M -H "Host: $host_hdr" "$tolvu_http/1g" &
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
