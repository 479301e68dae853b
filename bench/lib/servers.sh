# shellcheck shell=bash disable=SC2154  # tolvu, work, CONNS, DURATION and STREAMS come from the caller
# Sourced after common.sh by the scripts that measure the daemon beside nginx
# and others: the daemon on a private directory, its database writes through
# the API socket, the head every nginx configuration shares, and the wrk and
# h2load runs with their parsed figures. The callers set `tolvu` (the binary),
# CONNS and DURATION.

need_tolvu() {  # BINARY
  [ -x "$1" ] || {
    echo "no tolvu binary at $1 (cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench tolvu)" >&2
    exit 2
  }
}

need_http_load() {  # what every HTTP bench beside nginx runs
  need wrk "apt-get install wrk"
  need h2load "apt-get install nghttp2-client"
  need nginx "apt-get install nginx"
  need curl "apt-get install curl"
  need openssl "apt-get install openssl"
  need python3 "apt-get install python3"
  need taskset "apt-get install util-linux"
}

raise_file_limit() { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"; }

cpu_count() {  # taskset list ("9-10,12") -> how many CPUs it names
  python3 -c 'import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"
}

ratio() {  # A B -> "A/B" as "1.23x", or n/a when B is not positive
  python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}x' if b > 0 else 'n/a')" "$1" "$2"
}

# start_tolvu_daemon DIR CPUS HTTP_PORT HTTPS_PORT [CERT KEY]: `tolvu start` with
# its directories under DIR (the API certificate from CERT and KEY when given),
# pinned to CPUS; returns once HTTPS listens and the API socket exists. Sets
# tolvu_pid. The log level is TOLVU_BENCH_LOG_LEVEL (WARN).
start_tolvu_daemon() {
  local d=$1 cpus=$2 http=$3 https=$4
  mkdir -p "$d/config/api" "$d/home"
  if [ -n "${5:-}" ]; then
    cp "$5" "$d/config/api/api.crt"
    cp "$6" "$d/config/api/api.key"
  fi
  env CONFIG_DIR="$d/config" DATA_DIR="$d/data" LOGS_DIR="$d/logs" HOME="$d/home" API_PORT="$(free_port)" \
    HTTP_HOST=127.0.0.1 HTTP_PORT="$http" HTTPS_PORT="$https" WIREGUARD_PORT="$(free_port)" \
    TOLVU_LOG_LEVEL="${TOLVU_BENCH_LOG_LEVEL:-WARN}" taskset -c "$cpus" "$tolvu" start >"$d/daemon.log" 2>&1 &
  tolvu_pid=$!
  pids+=("$tolvu_pid")
  (wait_port "$https") || { tail -5 "$d/daemon.log" >&2; exit 1; }
  for _ in $(seq 1 200); do
    [ -S "$d/config/api/api.sock" ] && return 0
    sleep 0.05
  done
  echo "no API socket in $d/config/api (see $d/daemon.log)" >&2
  exit 1
}

# api_put DIR KEY VALUE: stores the JSON text VALUE under the database KEY of
# the daemon started in DIR; anything but 200 ends the run.
api_put() {
  local body code
  body=$(python3 -c 'import json,sys; print(json.dumps({"value": sys.argv[1]}))' "$3")
  code=$(curl -sS -k -o "$1/put.out" -w '%{http_code}' --unix-socket "$1/config/api/api.sock" -X PUT \
    -H "Content-Type: application/json" --data-binary "$body" "https://localhost/v2/db/keys/$2") || true
  [ "$code" = 200 ] || { echo "storing $2 answered ${code:-nothing}: $(cat "$1/put.out" 2>/dev/null)" >&2; exit 1; }
}

# wait_answer URL HOST CODE: until URL asked for with Host HOST answers CODE
# (a record reaches the proxy through the store's callbacks, not at once).
wait_answer() {
  for _ in $(seq 1 100); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $2" "$1")" = "$3" ] && return 0
    sleep 0.1
  done
  echo "$1 with Host $2 never answered $3" >&2
  exit 1
}

# nginx_head DIR WORKERS [MAIN_LINES]: the start of an nginx configuration
# rooted in DIR, up to and inside the open http block; the caller writes the
# rest and closes the block.
nginx_head() {
  cat <<CONF
${3:-}
worker_processes $2;
worker_rlimit_nofile 65536;
daemon off;
pid $1/nginx.pid;
error_log $1/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $1/tmp;
  proxy_temp_path $1/tmp;
  fastcgi_temp_path $1/tmp;
  uwsgi_temp_path $1/tmp;
  scgi_temp_path $1/tmp;
CONF
}

# peer_access_log DIR: with PEER_ACCESS_LOG=1, the access_log line for a
# peer nginx's server block (the combined format, buffered, to
# DIR/access.log), so that it writes a line per request as the daemon writes
# proxy.log; nothing otherwise (the http block has access_log off).
peer_access_log() {
  if [ "${PEER_ACCESS_LOG:-0}" = 1 ]; then echo "    access_log $1/access.log combined buffer=64k flush=1s;"; fi
}

# haproxy_log_global and haproxy_log_defaults: with PEER_ACCESS_LOG=1, the
# lines that make HAProxy write its HTTP log line per request to its
# standard output, which the caller sends to a file (HAProxy writes no file
# itself, and this needs no syslog daemon); nothing otherwise.
haproxy_log_global() {
  if [ "${PEER_ACCESS_LOG:-0}" = 1 ]; then echo "  log stdout format raw local0"; fi
}
haproxy_log_defaults() {
  if [ "${PEER_ACCESS_LOG:-0}" = 1 ]; then printf '  log global\n  option httplog\n'; fi
}

# run_nginx DIR CPUS PORT: nginx on DIR/nginx.conf pinned to CPUS, until PORT
# listens. Sets nginx_pid.
run_nginx() {
  mkdir -p "$1/tmp"
  taskset -c "$2" nginx -c "$1/nginx.conf" -p "$1" >"$1/nginx.log" 2>&1 &
  nginx_pid=$!
  pids+=("$nginx_pid")
  (wait_port "$3") || { tail -5 "$1"/*.log >&2; exit 1; }
}

# wrk_stats OUTPUT -> "rps p50_ms p99_ms socket_errors non_2xx_3xx mb_per_s"
# (0 req/s when wrk printed no figure).
wrk_stats() {
  python3 - "$1" <<'PY'
import re, sys
o = sys.argv[1]
def lat(tag):
    m = re.search(r"^\s*" + tag + r"%\s+([\d.]+)(us|ms|s)\s*$", o, re.M)
    if not m: return float("nan")
    return float(m.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[m.group(2)]
m = re.search(r"Requests/sec:\s+([\d.]+)", o)
rps = float(m.group(1)) if m else 0.0
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", o)
sock = sum(int(x) for x in m.groups()) if m else 0
m = re.search(r"Non-2xx or 3xx responses: (\d+)", o)
non2xx = int(m.group(1)) if m else 0
m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", o)
mb = float(m.group(1)) * {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1, "GB": 1024}.get(m.group(2), 1) if m else 0.0
print(f"{rps:.0f} {lat('50'):.3f} {lat('99'):.3f} {sock} {non2xx} {mb:.1f}")
PY
}

# h2load_stats OUTPUT LOG -> "rps p50_ms p99_ms failed errored timeout n_4xx n_5xx"
# from h2load's summary and its per-request log (-1 for a count it did not print).
h2load_stats() {
  python3 - "$1" "$2" <<'PY'
import re, sys
o, log = sys.argv[1], sys.argv[2]
m = re.search(r"finished in .*?, ([\d.]+) req/s", o)
rps = float(m.group(1)) if m else 0.0
m = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored, (\d+) timeout", o)
failed, errored, timeout = (m.group(5), m.group(6), m.group(7)) if m else (-1, -1, -1)
m = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", o)
n4xx, n5xx = (m.group(3), m.group(4)) if m else (-1, -1)
lat = []
try:
    for line in open(log):
        parts = line.split()
        if len(parts) >= 3: lat.append(int(parts[2]) / 1000.0)  # microseconds
except FileNotFoundError:
    pass
lat.sort()
p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else float("nan")
print(f"{rps:.0f} {p(0.5):.3f} {p(0.99):.3f} {failed} {errored} {timeout} {n4xx} {n5xx}")
PY
}

# wrk_measure CPUS THREADS URL [wrk options...] -> wrk_stats of one run of
# DURATION seconds over CONNS connections; the raw output goes to $work/wrk.log.
# WRK_WARMUP (s, 0): a run of that length first, not counted, as h2load's
# --warm-up-time, so the figures are of each server's steady state.
wrk_measure() {
  local cpus=$1 threads=$2 url=$3 out
  shift 3
  if [ "${WRK_WARMUP:-0}" != 0 ]; then
    taskset -c "$cpus" wrk -t"$threads" -c"$CONNS" -d"${WRK_WARMUP}s" "$@" "$url" >/dev/null 2>&1 || true
  fi
  out=$(taskset -c "$cpus" wrk -t"$threads" -c"$CONNS" -d"${DURATION}s" --latency "$@" "$url" 2>&1) || true
  echo "$out" >>"$work/wrk.log"
  wrk_stats "$out"
}

# h2load_measure CPUS THREADS URL [h2load options...] -> h2load_stats of one run
# of DURATION seconds over CONNS connections with STREAMS streams each.
h2load_measure() {
  local cpus=$1 threads=$2 url=$3 out log="$work/h2load-req.log"
  shift 3
  rm -f "$log"
  out=$(taskset -c "$cpus" h2load -t"$threads" -c"$CONNS" -m"$STREAMS" -D "$DURATION" --warm-up-time=1 \
    --log-file="$log" "$@" "$url" 2>&1) || true
  echo "$out" >>"$work/h2load.log"
  h2load_stats "$out" "$log"
}

# wrk_errors CPUS THREADS COUNT URL [wrk options...] -> "rps p50_ms p99_ms errors",
# errors counting socket errors and, with COUNT "all", answers other than 2xx/3xx
# (COUNT "socket": a bench whose expected answer is a 4xx).
wrk_errors() {
  local cpus=$1 threads=$2 count=$3 url=$4 rps p50 p99 sock non2xx _
  shift 4
  read -r rps p50 p99 sock non2xx _ < <(wrk_measure "$cpus" "$threads" "$url" "$@")
  [ "$count" = all ] || non2xx=0
  echo "$rps $p50 $p99 $((sock + non2xx))"
}

# h2_errors CPUS THREADS COUNT URL [h2load options...] -> "rps p50_ms p99_ms errors",
# errors counting errored and timed-out requests, 5xx and, with COUNT "all", 4xx
# (COUNT "5xx": a bench whose expected answer is a 4xx); -1 when h2load printed no counts.
h2_errors() {
  local cpus=$1 threads=$2 count=$3 url=$4 rps p50 p99 errored timeout n4xx n5xx
  shift 4
  read -r rps p50 p99 _ errored timeout n4xx n5xx < <(h2load_measure "$cpus" "$threads" "$url" "$@")
  if [ "$errored" -lt 0 ] || [ "$n5xx" -lt 0 ]; then
    echo "$rps $p50 $p99 -1"
    return
  fi
  [ "$count" = all ] || n4xx=0
  echo "$rps $p50 $p99 $((errored + timeout + n4xx + n5xx))"
}

versus_format='%-10s %-22s %10s %10s %9s %9s %7s %7s\n'
versus_header() {  # FIRST_COLUMN
  # shellcheck disable=SC2059
  printf "$versus_format" "$1" "protocol/server" "req/s" "req/s/core" "p50 ms" "p99 ms" errors ratio
}

# median V... -> the median of the numbers given
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(a) for a in sys.argv[1:]):.3f}")' "$@"; }

# round_order R NAME... -> the names in order for round R: as given in odd
# rounds, reversed in even ones, so no server always runs first.
round_order() {
  local r=$1
  shift
  if [ $((r % 2)) = 1 ]; then echo "$@"; else echo "$@" | tr ' ' '\n' | tac | tr '\n' ' '; fi
}

# versus_nginx FIRST CORES TOLVU_H1 NGINX_H1 TOLVU_H2 NGINX_H2: for HTTP/1.1
# (the caller's wrk_run) and TLS 1.3 + HTTP/2 (its h2_run), both printing
# "rps p50 p99 errors", a row for tolvu with its ratio to nginx and a row for
# nginx. With ROUNDS (1) above one, the two alternate which runs first and the
# rows give the median req/s, p50 and p99 of the rounds and the errors of all,
# followed by each round's ratio.
versus_nginx() {
  local first=$1 cores=$2 t_url n_url label run r who rps p50 p99 err per
  local -a t_rps t_p50 t_p99 n_rps n_p50 n_p99
  local t_err n_err
  shift 2
  for proto in h1 h2; do
    if [ "$proto" = h1 ]; then
      run=wrk_run t_url=$1 n_url=$2 label="HTTP/1.1 wrk"
    else
      run=h2_run t_url=$3 n_url=$4 label="TLS1.3+h2 h2load"
    fi
    t_rps=() t_p50=() t_p99=() n_rps=() n_p50=() n_p99=() t_err=0 n_err=0 per=""
    for r in $(seq 1 "${ROUNDS:-1}"); do
      for who in $(round_order "$r" t n); do
        if [ "$who" = t ]; then
          read -r rps p50 p99 err < <("$run" "$t_url")
          t_rps+=("$rps") t_p50+=("$p50") t_p99+=("$p99")
          if [ "$err" -lt 0 ] || [ "$t_err" -lt 0 ]; then t_err=-1; else t_err=$((t_err + err)); fi
        else
          read -r rps p50 p99 err < <("$run" "$n_url")
          n_rps+=("$rps") n_p50+=("$p50") n_p99+=("$p99")
          if [ "$err" -lt 0 ] || [ "$n_err" -lt 0 ]; then n_err=-1; else n_err=$((n_err + err)); fi
        fi
      done
      per+=" $(ratio "${t_rps[-1]}" "${n_rps[-1]}")"
    done
    rps=$(median "${t_rps[@]}"); rps=${rps%.*}
    # shellcheck disable=SC2059
    printf "$versus_format" "$first" "$label tolvu" "$rps" "$((rps / cores))" "$(median "${t_p50[@]}")" \
      "$(median "${t_p99[@]}")" "$t_err" "$(ratio "$rps" "$(median "${n_rps[@]}")")"
    rps=$(median "${n_rps[@]}"); rps=${rps%.*}
    # shellcheck disable=SC2059
    printf "$versus_format" "$first" "$label nginx" "$rps" "$((rps / cores))" "$(median "${n_p50[@]}")" \
      "$(median "${n_p99[@]}")" "$n_err" ""
    [ "${ROUNDS:-1}" = 1 ] || echo "           ratio per round:$per"
  done
}
