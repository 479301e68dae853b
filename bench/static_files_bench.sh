#!/usr/bin/env bash
# Static files from a Docker volume: the proxy serving a volume target beside
# nginx serving the very same directory (the volume's mount point), in one
# run, each on the same pinned server cores, wrk on its own cores: 1 KiB and
# 1 MiB files over HTTP/1.1 keep-alive; req/s per core, p50/p99, errors and
# the ratio. A private Docker engine provides the volume.
#
#   flock /work/notes/bench.lock bench/static_files_bench.sh [path/to/tolvu]   (default: build-bench/cli/tolvu)
# Env: DURATION (s, 10), CONNS (64), ROUNDS (3), WARMUP (s, 3), SERVER_CORES (9), CLIENT_CORES (11-14),
# PERF_OUT (a path prefix: profile the daemon's runs with perf record; PERF_ARGS, default -g),
# INSPECT (a command run once both servers answer, before the load, with TOLVU_PID, NGINX_PID,
# TOLVU_URL and NGINX_URL in its environment: strace, a look at /proc).
# Each row also gives the server's user and system CPU microseconds per request (all its
# threads and child processes) and how busy the server's and the client's cores were (the
# server's near 100 % and the client's well below: the figure is the server's); the end the
# resident memory of both after the load.
#
# Why rounds and medians, and why four client cores: at 1 MiB the client copies
# every byte out of its sockets. With wrk on two cores those cores ran at
# 85-99 %, so the figure was partly the client's; and on loopback the receive
# side's work runs wherever the packets are sent from, so a client near its
# limit takes part of the server's kernel work onto its own cores, more so the
# less fairly a server serves its connections. Runs a minute apart then moved
# nginx's figure by a quarter. With four client cores (about half busy) the
# server's core is the limit for both, and the rounds run the two servers in
# turn, so a slow minute of the shared machine falls on both; the ratio is
# that of the medians.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
SERVER_CORES=${SERVER_CORES:-9}
CLIENT_CORES=${CLIENT_CORES:-11-14}
ROUNDS=${ROUNDS:-3}
WARMUP=${WARMUP:-3}

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
. "$here/bench/lib/servers.sh"
need wrk wrk
need nginx nginx
need curl curl
need dockerd docker.io
need python3 python3
need taskset util-linux
need_tolvu "$tolvu"
[ "$(id -u)" = 0 ] || { echo "needs root (a private Docker engine)" >&2; exit 2; }
raise_file_limit
cores=$(cpu_count "$SERVER_CORES")
client_threads=$(cpu_count "$CLIENT_CORES")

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
http=$(free_port)
start_tolvu_daemon "$d" "$SERVER_CORES" "$http" "$(free_port)"
api_put "$d" volumes/site '{"id":"site","name":"site","type":"local"}'
api_put "$d" proxies/static.test '{"id":"static.test","domain":"static.test","type":"http","status":"active","target":"volume-site"}'
tolvu_url="http://127.0.0.1:$http"
wait_answer "$tolvu_url/small.bin" static.test 200

n="$work/nginx"
nport=$(free_port)
mkdir -p "$n"
{
  nginx_head "$n" "$cores" "user root;"
  cat <<CONF
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  etag on;
  server {
    listen 127.0.0.1:$nport;
    root $mount;
  }
}
CONF
} >"$n/nginx.conf"
run_nginx "$n" "$SERVER_CORES" "$nport"
nginx_url="http://127.0.0.1:$nport"

# cpu_ticks PID -> "user system" clock ticks of PID's threads and its children's.
cpu_ticks() {
  local u=0 s=0 p t line f
  for p in "$1" $(pgrep -P "$1"); do
    for t in /proc/"$p"/task/*/stat; do
      read -r line <"$t" 2>/dev/null || continue
      read -r -a f <<<"${line##*) }"  # the fields after the command name, which may hold blanks
      u=$((u + f[11])) s=$((s + f[12]))
    done
  done
  echo "$u $s"
}

# busy_ticks CPUS -> "busy total" clock ticks of the cores CPUS (a taskset list) so far.
busy_ticks() {
  local list
  list=$(python3 -c 'import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out += range(int(a), int(b or a) + 1)
print(" ".join(f"cpu{c}" for c in out))' "$1")
  awk -v want=" $list " 'index(want, " " $1 " ") { b += $2 + $3 + $4 + $7 + $8; t += $2 + $3 + $4 + $5 + $6 + $7 + $8 } END { print b, t }' /proc/stat
}

# rss_kib PID -> resident KiB of PID and its children.
rss_kib() {
  local sum=0 p v
  for p in "$1" $(pgrep -P "$1"); do
    v=$(awk '/^VmRSS/{print $2}' /proc/"$p"/status 2>/dev/null) || true
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}

if [ -n "${INSPECT:-}" ]; then
  TOLVU_PID=$tolvu_pid NGINX_PID=$nginx_pid TOLVU_URL=$tolvu_url NGINX_URL=$nginx_url bash -c "$INSPECT" || true
fi

# wrk_run PID URL [PROFILE] -> "rps p50_ms p99_ms errors MB/s user_us/req sys_us/req server_busy_% client_busy_%"
# for the server PID; with PERF_OUT set, the daemon's run of file PROFILE is profiled
# into $PERF_OUT.PROFILE.
wrk_run() {
  local pid=$1 rps p50 p99 sock non2xx mb perf_pid="" u0 s0 u1 s1 hz b0 t0 b1 t1 v0 w0 v1 w1
  shift
  hz=$(getconf CLK_TCK)
  if [ -n "${PERF_OUT:-}" ] && [ -n "${2:-}" ]; then
    (sleep 1; perf record -q ${PERF_ARGS:--g} -o "$PERF_OUT.$2" -p "$tolvu_pid" -- sleep $((DURATION - 2)) >/dev/null 2>&1) &
    perf_pid=$!
  fi
  read -r u0 s0 < <(cpu_ticks "$pid")
  read -r b0 t0 < <(busy_ticks "$CLIENT_CORES")
  read -r v0 w0 < <(busy_ticks "$SERVER_CORES")
  read -r rps p50 p99 sock non2xx mb < <(wrk_measure "$CLIENT_CORES" "$client_threads" "$1" -H "Host: static.test")
  read -r u1 s1 < <(cpu_ticks "$pid")
  read -r b1 t1 < <(busy_ticks "$CLIENT_CORES")
  read -r v1 w1 < <(busy_ticks "$SERVER_CORES")
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  python3 -c 'import sys; r,d,hz=float(sys.argv[1]),float(sys.argv[2]),float(sys.argv[3]); n=max(1.0,r*d); print(" ".join(sys.argv[4:9]), f"{int(sys.argv[9])*1e6/hz/n:.1f} {int(sys.argv[10])*1e6/hz/n:.1f} {100*int(sys.argv[13])/max(1,int(sys.argv[14])):.0f} {100*int(sys.argv[11])/max(1,int(sys.argv[12])):.0f}")' \
    "$rps" "$DURATION" "$hz" "$rps" "$p50" "$p99" "$((sock + non2xx))" "$mb" $((u1 - u0)) $((s1 - s0)) $((b1 - b0)) $((t1 - t0)) $((v1 - v0)) $((w1 - w0))
}

echo "static files, HTTP/1.1 keep-alive, $CONNS connections, ${DURATION}s, $ROUNDS rounds, server cores $SERVER_CORES ($cores), wrk -t$client_threads on $CLIENT_CORES"
printf "%-6s %-5s %-6s %12s %10s %9s %9s %7s %9s %8s %8s %8s %8s\n" file round server req/s "req/s/core" p50_ms p99_ms errors MB/s usr_us sys_us server% client%
declare -A got
for f in small.bin large.bin; do
  size=$([ "$f" = small.bin ] && echo 1KiB || echo 1MiB)
  got[$size.tolvu]="" got[$size.nginx]=""
  # An unmeasured warm-up of each server: the files were just written, and
  # the proxy proves a file changed in the last 3 s fresh by slower means than
  # a settled one, which most files a site serves are.
  for u in "$tolvu_url" "$nginx_url"; do
    taskset -c "$CLIENT_CORES" wrk -t"$client_threads" -c"$CONNS" -d"${WARMUP}s" -H "Host: static.test" "$u/$f" >/dev/null 2>&1 || true
  done
  for r in $(seq 1 "$ROUNDS"); do
    read -r t_rps t_p50 t_p99 t_err t_mb t_us t_sy t_sv t_cl < <(wrk_run "$tolvu_pid" "$tolvu_url/$f" "$f")
    read -r n_rps n_p50 n_p99 n_err n_mb n_us n_sy n_sv n_cl < <(wrk_run "$nginx_pid" "$nginx_url/$f")
    printf "%-6s %-5s %-6s %12s %10s %9s %9s %7s %9s %8s %8s %8s %8s\n" "$size" "$r" tolvu "$t_rps" "$((t_rps / cores))" "$t_p50" "$t_p99" "$t_err" "$t_mb" "$t_us" "$t_sy" "$t_sv" "$t_cl"
    printf "%-6s %-5s %-6s %12s %10s %9s %9s %7s %9s %8s %8s %8s %8s\n" "$size" "$r" nginx "$n_rps" "$((n_rps / cores))" "$n_p50" "$n_p99" "$n_err" "$n_mb" "$n_us" "$n_sy" "$n_sv" "$n_cl"
    got[$size.tolvu]+=" $t_rps" got[$size.nginx]+=" $n_rps"
  done
  python3 -c 'import sys, statistics as st
t = [int(x) for x in sys.argv[2].split()]; n = [int(x) for x in sys.argv[3].split()]
mt, mn = st.median(t), st.median(n)
print(f"{sys.argv[1]:<6} median tolvu {mt:.0f} req/s, nginx {mn:.0f} req/s: ratio tolvu/nginx = {mt / max(1, mn):.2f} (per round: " + ", ".join(f"{a / max(1, b):.2f}" for a, b in zip(t, n)) + ")")' \
    "$size" "${got[$size.tolvu]}" "${got[$size.nginx]}"
done
echo "resident memory after the load: tolvu $(($(rss_kib "$tolvu_pid") / 1024)) MiB, nginx $(($(rss_kib "$nginx_pid") / 1024)) MiB"
