#!/usr/bin/env bash
# Static files from a Docker volume: the proxy serving a volume target beside
# nginx serving the very same directory (the volume's mount point), in one
# run, each on the same pinned server cores, wrk on its own cores: 1 KiB and
# 1 MiB files over HTTP/1.1 keep-alive; req/s per core, p50/p99, errors and
# the ratio. A private Docker engine provides the volume.
#
#   flock /work/notes/bench.lock bench/static_files_bench.sh [path/to/tolvu]   (default: build-bench/cli/tolvu)
# Env: DURATION (s, 10), CONNS (64), SERVER_CORES (9), CLIENT_CORES (13-14).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CORES=${SERVER_CORES:-9}
CLIENT_CORES=${CLIENT_CORES:-13-14}

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
need wrk wrk
need nginx nginx
need curl curl
need dockerd docker.io
need python3 python3
need taskset util-linux
[ -x "$tolvu" ] || { echo "no tolvu binary at $tolvu (cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench tolvu)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root (a private Docker engine)" >&2; exit 2; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
cores=$(python3 -c 'import sys; n=0
for p in sys.argv[1].split(","):
    a,_,b=p.partition("-"); n+=int(b or a)-int(a)+1
print(n)' "$SERVER_CORES")

# A private engine: its data root, sockets and the volume live in the work directory.
dockerd --data-root "$work/docker/root" --exec-root "$work/docker/exec" -H "unix://$work/docker.sock" \
  --pidfile "$work/docker.pid" >"$work/dockerd.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 200); do
  DOCKER_HOST="unix://$work/docker.sock" docker info >/dev/null 2>&1 && break
  sleep 0.1
done
export DOCKER_HOST="unix://$work/docker.sock"
docker volume create site >/dev/null
mount=$(docker volume inspect --format '{{.Mountpoint}}' site)
head -c 1024 /dev/urandom >"$mount/small.bin"
head -c 1048576 /dev/urandom >"$mount/large.bin"
chmod -R a+rX "$mount"
chmod a+x "$work/docker" "$work/docker/root" "$work/docker/root/volumes" "$work/docker/root/volumes/site" 2>/dev/null || true

# The daemon with the volume and a proxy whose only target is it.
d="$work/tolvu"
mkdir -p "$d/config" "$d/home"
http=$(free_port); https=$(free_port); api=$(free_port)
env CONFIG_DIR="$d/config" DATA_DIR="$d/data" LOGS_DIR="$d/logs" HOME="$d/home" API_PORT="$api" \
  HTTP_HOST=127.0.0.1 HTTP_PORT="$http" HTTPS_PORT="$https" WIREGUARD_PORT="$(free_port)" TOLVU_LOG_LEVEL=WARN \
  taskset -c "$SERVER_CORES" "$tolvu" start >"$d/daemon.log" 2>&1 &
pids+=($!)
wait_port "$http"
for _ in $(seq 1 200); do [ -S "$d/config/api/api.sock" ] && break; sleep 0.1; done
put() {
  curl -sS -k --unix-socket "$d/config/api/api.sock" -X PUT -H "Content-Type: application/json" \
    --data-binary "$(python3 -c 'import json,sys; print(json.dumps({"value": sys.argv[1]}))' "$2")" \
    "https://localhost/v2/db/keys/$1" >/dev/null
}
put volumes/site '{"id":"site","name":"site","type":"local"}'
put proxies/static.test '{"id":"static.test","domain":"static.test","type":"http","status":"active","target":"volume-site"}'
tolvu_url="http://127.0.0.1:$http"
for _ in $(seq 1 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: static.test' "$tolvu_url/small.bin")" = 200 ] && break
  sleep 0.1
done

n="$work/nginx"
mkdir -p "$n/tmp"
nport=$(free_port)
cat >"$n/nginx.conf" <<CONF
user root;
worker_processes $cores;
worker_rlimit_nofile 65536;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  keepalive_timeout 300s;
  client_body_temp_path $n/tmp;
  proxy_temp_path $n/tmp;
  fastcgi_temp_path $n/tmp;
  uwsgi_temp_path $n/tmp;
  scgi_temp_path $n/tmp;
  default_type application/octet-stream;
  etag on;
  server {
    listen 127.0.0.1:$nport;
    root $mount;
  }
}
CONF
taskset -c "$SERVER_CORES" nginx -c "$n/nginx.conf" -p "$n" >"$n/nginx.log" 2>&1 &
pids+=($!)
wait_port "$nport"
nginx_url="http://127.0.0.1:$nport"

# wrk_run URL -> "rps p50_ms p99_ms errors MB/s"
wrk_run() {
  local out
  out=$(taskset -c "$CLIENT_CORES" wrk -t2 -c"$CONNS" -d"${DURATION}s" --latency -H "Host: static.test" "$1" 2>&1)
  echo "$out" >>"$work/wrk.log"
  python3 - "$out" <<'PY'
import re, sys
o = sys.argv[1]
def lat(tag):
    m = re.search(r"^\s*" + tag + r"%\s+([\d.]+)(us|ms|s)\s*$", o, re.M)
    if not m: return float("nan")
    v = float(m.group(1)); return v / 1000 if m.group(2) == "us" else v * 1000 if m.group(2) == "s" else v
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", o).group(1))
m = re.search(r"Transfer/sec:\s+([\d.]+)(\w+)", o)
mb = float(m.group(1)) * {"B": 1/1048576, "KB": 1/1024, "MB": 1, "GB": 1024}.get(m.group(2), 1) if m else 0
err = 0
m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", o)
if m: err += sum(int(x) for x in m.groups())
m = re.search(r"Non-2xx or 3xx responses: (\d+)", o)
if m: err += int(m.group(1))
print(f"{rps:.0f} {lat('50'):.3f} {lat('99'):.3f} {err} {mb:.1f}")
PY
}

echo "static files, HTTP/1.1 keep-alive, $CONNS connections, ${DURATION}s, server cores $SERVER_CORES ($cores), wrk on $CLIENT_CORES"
printf "%-6s %-6s %12s %10s %9s %9s %7s %9s\n" file server req/s "req/s/core" p50_ms p99_ms errors MB/s
for f in small.bin large.bin; do
  size=$([ "$f" = small.bin ] && echo 1KiB || echo 1MiB)
  read -r t_rps t_p50 t_p99 t_err t_mb < <(wrk_run "$tolvu_url/$f")
  read -r n_rps n_p50 n_p99 n_err n_mb < <(wrk_run "$nginx_url/$f")
  printf "%-6s %-6s %12s %10s %9s %9s %7s %9s\n" "$size" tolvu "$t_rps" "$((t_rps / cores))" "$t_p50" "$t_p99" "$t_err" "$t_mb"
  printf "%-6s %-6s %12s %10s %9s %9s %7s %9s\n" "$size" nginx "$n_rps" "$((n_rps / cores))" "$n_p50" "$n_p99" "$n_err" "$n_mb"
  python3 -c 'import sys; print(f"{sys.argv[1]:<6} ratio  tolvu/nginx = {int(sys.argv[2])/max(1,int(sys.argv[3])):.2f}")' "$size" "$t_rps" "$n_rps"
done
