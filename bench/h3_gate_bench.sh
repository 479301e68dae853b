#!/usr/bin/env bash
# HTTP/3: the proxy's HTTP/3 listener answering its fixed gate response (404
# for a host without a proxy record) beside Caddy's HTTP/3 answering the same
# bytes with a static response, in one run and pinned to the same cores.
# Load: tolvu_h3_load (closed loop, one connection per thread; no installed
# load tool speaks QUIC) on 1 and 4 server cores; req/s per core, p50/p99,
# errors and the ratio.
#
#   bench/h3_gate_bench.sh [path/to/tolvu] [path/to/tolvu_h3_load]
#     (defaults: build-bench/cli/tolvu, build-bench/bench/tolvu_h3_load)
# Env: DURATION (s, 10), CONNS (32), CORE_SETS ("1 4"), SERVER_CPU (first
# server core, 9), CLIENT_CPUS (13-14).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
load=${2:-$here/build-bench/bench/tolvu_h3_load}
DURATION=${DURATION:-10}
CONNS=${CONNS:-32}
CORE_SETS=${CORE_SETS:-"1 4"}
SERVER_CPU=${SERVER_CPU:-9}
CLIENT_CPUS=${CLIENT_CPUS:-13-14}

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
. "$here/bench/lib/servers.sh"
need_tolvu "$tolvu"
need caddy "apt-get install caddy"
need curl "apt-get install curl"
need openssl "apt-get install openssl"
need python3 "apt-get install python3"
[ -x "$load" ] || { echo "no load tool at $load (ninja -C build-bench tolvu_h3_load)" >&2; exit 2; }
[ "$(nproc --all)" -gt $((SERVER_CPU + 3)) ] || { echo "needs cores $SERVER_CPU.. and $CLIENT_CPUS" >&2; exit 2; }
raise_file_limit

server_cpus() { echo "$SERVER_CPU-$((SERVER_CPU + $1 - 1))"; }
host_hdr="nosite.test"

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$host_hdr" \
  -keyout "$work/bench.key" -out "$work/bench.crt" >/dev/null 2>&1

# start_caddy CORES BODY_FILE: sets caddy_pid, caddy_port
start_caddy() {
  local d="$work/caddy-$1"
  caddy_port=$(free_port)
  mkdir -p "$d"
  python3 - "$d" "$caddy_port" "$(free_port)" "$2" "$work/bench.crt" "$work/bench.key" >"$d/caddy.json" <<'PY'
import json, sys
d, port, http_port, body, crt, key = sys.argv[1:]
listen = f"127.0.0.1:{port}"
print(json.dumps({
    "admin": {"disabled": True},
    "storage": {"module": "file_system", "root": d + "/data"},
    "apps": {
        "tls": {"certificates": {"load_files": [{"certificate": crt, "key": key, "tags": ["bench"]}]}},
        "http": {"http_port": int(http_port), "https_port": int(port), "servers": {"bench": {
            "listen": [listen],
            "protocols": ["h1", "h2", "h3"],
            "automatic_https": {"disable": True},
            "tls_connection_policies": [{"certificate_selection": {"any_tag": ["bench"]}}],
            "routes": [{"handle": [{"handler": "static_response", "status_code": 404,
                                     "headers": {"Content-Type": ["application/json"]},
                                     "body": open(body).read()}]}],
        }}},
    },
}))
PY
  HOME="$d" XDG_DATA_HOME="$d/xdg" XDG_CONFIG_HOME="$d/xdg" GOMAXPROCS="$1" \
    taskset -c "$(server_cpus "$1")" caddy run --config "$d/caddy.json" >"$d/caddy.log" 2>&1 &
  caddy_pid=$!
  pids+=("$caddy_pid")
  (wait_port "$caddy_port") || { tail -5 "$d/caddy.log" >&2; exit 1; }
  for _ in $(seq 1 200); do
    grep -q '"server running"' "$d/caddy.log" && return 0
    sleep 0.05
  done
  echo "caddy did not start its servers (see $d/caddy.log)" >&2
  exit 1
}

h3_run() {  # PORT -> "rps p50_ms p99_ms errors"
  taskset -c "$CLIENT_CPUS" "$load" "$1" "$host_hdr" / "$CONNS" "$DURATION" 404 "accept: application/json"
}

versus_header cores
for cores in $CORE_SETS; do
  http=$(free_port)
  https=$(free_port)
  start_tolvu_daemon "$work/tolvu-$cores" "$(server_cpus "$cores")" "$http" "$https" "$work/bench.crt" "$work/bench.key"
  curl -sk -H "Accept: application/json" -o "$work/body.json" --resolve "$host_hdr:$https:127.0.0.1" \
    "https://$host_hdr:$https/"
  start_caddy "$cores" "$work/body.json"
  # The same bytes from both, over HTTP/3 (and the same status).
  taskset -c "$CLIENT_CPUS" "$load" "$https" "$host_hdr" / 1 1 404 "accept: application/json" >/dev/null
  read -r t_rps t_p50 t_p99 t_err < <(h3_run "$https")
  read -r c_rps c_p50 c_p99 c_err < <(h3_run "$caddy_port")
  # shellcheck disable=SC2059
  printf "$versus_format" "$cores" "HTTP/3 tolvu" "$t_rps" "$((t_rps / cores))" "$t_p50" "$t_p99" "$t_err" \
    "$(ratio "$t_rps" "$c_rps")"
  # shellcheck disable=SC2059
  printf "$versus_format" "$cores" "HTTP/3 caddy" "$c_rps" "$((c_rps / cores))" "$c_p50" "$c_p99" "$c_err" ""
  kill "$tolvu_pid" "$caddy_pid" 2>/dev/null || true
  wait "$tolvu_pid" 2>/dev/null || true
  wait "$caddy_pid" 2>/dev/null || true
done
