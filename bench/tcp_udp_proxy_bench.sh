#!/usr/bin/env bash
# The daemon's TCP and UDP proxies beside HAProxy (mode tcp, splice) and
# nginx's stream module, in one run, each proxy pinned to the same cores:
#  - TCP: iperf3 through each proxy (and direct), Gbit/s and the proxy's CPU
#    seconds per Gbit moved;
#  - UDP: dnsperf through the daemon and nginx (HAProxy has no UDP proxy) to
#    the same NSD: queries/s and lost queries.
# Run it under the bench lock:
#   flock /work/notes/bench.lock bench/tcp_udp_proxy_bench.sh [path/to/tolvu]   (default: build-bench/cli/tolvu)
# Env: DURATION (s, 10), PROXY_CORES (9-10), BACKEND_CORES (11-12), CLIENT_CORES (13-14),
#      STREAMS (iperf3 parallel streams, 1), DNS_CLIENTS (dnsperf sockets, 8),
#      PERF_OUT, PERF_UDP_OUT (a perf profile of the daemon during its TCP / UDP run goes there; unset: none),
#      IDLE_CONNS (idle connections held through the daemon's TCP proxy at the end, 1000; 0: none).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
tolvu=${1:-$here/build-bench/cli/tolvu}
DURATION=${DURATION:-10}
PROXY_CORES=${PROXY_CORES:-9-10}
BACKEND_CORES=${BACKEND_CORES:-11-12}
CLIENT_CORES=${CLIENT_CORES:-13-14}
STREAMS=${STREAMS:-1}
DNS_CLIENTS=${DNS_CLIENTS:-8}
IDLE_CONNS=${IDLE_CONNS:-1000}
proxy_threads=$(( ${PROXY_CORES#*-} - ${PROXY_CORES%-*} + 1 ))

# shellcheck source=bench/lib/common.sh
. "$here/bench/lib/common.sh"
# shellcheck source=bench/lib/servers.sh
. "$here/bench/lib/servers.sh"
need iperf3 "apt-get install iperf3"
need haproxy "apt-get install haproxy"
need nginx "apt-get install nginx"
need nsd "apt-get install nsd"
need dnsperf "apt-get install dnsperf"
need curl "apt-get install curl"
need python3 "apt-get install python3"
need taskset "apt-get install util-linux"
[ -f /usr/lib/nginx/modules/ngx_stream_module.so ] || { echo "missing: nginx stream module (apt-get install libnginx-mod-stream)" >&2; exit 2; }
need_tolvu "$tolvu"
raise_file_limit

wait_port() {  # the shared one, and the servers' logs when nothing comes up
  for _ in $(seq 1 400); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  tail -20 "$work"/*/daemon.log "$work"/*/out.log 2>/dev/null >&2 || true
  exit 1
}
# CPU ticks (user+system) of a process and its children.
cpu_ticks() {
  local total=0 p
  for p in $1 $(pgrep -P "$1" || true); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# Backends: iperf3 and NSD.
iperf_port=$(free_port)
taskset -c "$BACKEND_CORES" iperf3 -s -p "$iperf_port" >"$work/iperf3-server.log" 2>&1 &
pids+=($!)
nsd_port=$(free_port)
mkdir -p "$work/nsd"
cat >"$work/nsd/example.test.zone" <<'ZONE'
$ORIGIN example.test.
$TTL 300
@ IN SOA ns1.example.test. admin.example.test. 1 3600 600 86400 300
@ IN NS ns1.example.test.
ns1 IN A 127.0.0.1
www IN A 192.0.2.80
ZONE
cat >"$work/nsd/nsd.conf" <<CONF
server:
  ip-address: 127.0.0.1@$nsd_port
  username: ""
  chroot: ""
  zonesdir: "$work/nsd"
  database: ""
  pidfile: "$work/nsd/nsd.pid"
  xfrdfile: "$work/nsd/xfrd.state"
  zonelistfile: "$work/nsd/zone.list"
  logfile: "$work/nsd/nsd.log"
  server-count: 2
  rrl-ratelimit: 0
  do-ip6: no
remote-control:
  control-enable: no
zone:
  name: example.test
  zonefile: example.test.zone
CONF
taskset -c "$BACKEND_CORES" nsd -d -c "$work/nsd/nsd.conf" >"$work/nsd/out.log" 2>&1 &
pids+=($!)
wait_port "$iperf_port"
wait_port "$nsd_port"
for _ in $(seq 1 1000); do echo "www.example.test A"; echo "ns1.example.test A"; done >"$work/queries.txt"

# The daemon with one TCP and one UDP proxy record.
d="$work/tolvu"
tolvu_tcp=$(free_port); tolvu_udp=$(free_port)
start_tolvu_daemon "$d" "$PROXY_CORES" "$(free_port)" "$(free_port)"
api_put "$d" proxies/bench-tcp "{\"id\":\"bench-tcp\",\"domain\":\"bench-tcp\",\"type\":\"tcp\",\"status\":\"active\",
  \"target\":\"127.0.0.1:$iperf_port\",\"port\":$tolvu_tcp}"
api_put "$d" proxies/bench-udp "{\"id\":\"bench-udp\",\"domain\":\"bench-udp\",\"type\":\"udp\",\"status\":\"active\",
  \"target\":\"127.0.0.1:$nsd_port\",\"port\":$tolvu_udp}"
wait_port "$tolvu_tcp"

# HAProxy, mode tcp with splice.
h="$work/haproxy"; mkdir -p "$h"
haproxy_tcp=$(free_port)
cat >"$h/haproxy.cfg" <<CONF
global
  maxconn 4000
  nbthread $proxy_threads
defaults
  mode tcp
  option splice-auto
  timeout connect 5s
  timeout client 120s
  timeout server 120s
listen bench
  bind 127.0.0.1:$haproxy_tcp
  server s1 127.0.0.1:$iperf_port
CONF
taskset -c "$PROXY_CORES" haproxy -db -f "$h/haproxy.cfg" >"$h/out.log" 2>&1 &
haproxy_pid=$!
pids+=("$haproxy_pid")
wait_port "$haproxy_tcp"

# nginx stream, TCP and UDP.
n="$work/nginx"; mkdir -p "$n"
nginx_tcp=$(free_port); nginx_udp=$(free_port)
cat >"$n/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
worker_processes $proxy_threads;
daemon off;
pid $n/nginx.pid;
error_log $n/error.log warn;
events { worker_connections 4000; }
stream {
  server { listen 127.0.0.1:$nginx_tcp; proxy_pass 127.0.0.1:$iperf_port; }
  server { listen 127.0.0.1:$nginx_udp udp; proxy_pass 127.0.0.1:$nsd_port; proxy_responses 1; proxy_timeout 60s; }
}
CONF
taskset -c "$PROXY_CORES" nginx -c "$n/nginx.conf" -p "$n" >"$n/out.log" 2>&1 &
nginx_pid=$!
pids+=("$nginx_pid")
wait_port "$nginx_tcp"

# tcp_run NAME PORT PID -> "NAME gbit cpu_s_per_gbit"
tcp_run() {
  local before after out
  before=$(cpu_ticks "$3")
  if [ -n "${PERF_OUT:-}" ] && [ "$1" = tolvu ]; then
    # A profile of the daemon during its run, for `perf report -i $PERF_OUT`.
    (sleep 1; perf record -q -g -o "$PERF_OUT" -p "$3" -- sleep $((DURATION - 2)) >/dev/null 2>&1) &
  fi
  out=$(taskset -c "$CLIENT_CORES" iperf3 -c 127.0.0.1 -p "$2" -t "$DURATION" -P "$STREAMS" -J)
  wait
  after=$(cpu_ticks "$3")
  echo "$out" >"$work/iperf-$1.json"
  python3 - "$1" "$out" "$before" "$after" "$hz" <<'PY'
import json, sys
name, out, before, after, hz = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
end = out["end"]["sum_received"]
gbit = end["bits_per_second"] / 1e9
moved = end["bytes"] * 8 / 1e9
cpu = (after - before) / hz
print(f"{name} {gbit:.2f} {cpu / moved if moved else float('nan'):.4f}")
PY
}

# udp_run NAME PORT PID -> "NAME qps lost_pct cpu_us_per_query"
udp_run() {
  local before after out
  before=$(cpu_ticks "$3")
  if [ -n "${PERF_UDP_OUT:-}" ] && [ "$1" = tolvu ]; then
    (sleep 1; perf record -q -g -o "$PERF_UDP_OUT" -p "$3" -- sleep $((DURATION - 2)) >/dev/null 2>&1) &
  fi
  out=$(taskset -c "$CLIENT_CORES" dnsperf -s 127.0.0.1 -p "$2" -d "$work/queries.txt" -l "$DURATION" \
    -c "$DNS_CLIENTS" -T 2 -q 200 2>&1)
  wait
  after=$(cpu_ticks "$3")
  echo "$out" >"$work/dnsperf-$1.log"
  python3 - "$1" "$out" "$before" "$after" "$hz" <<'PY'
import re, sys
name, out, before, after, hz = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
qps = float(re.search(r"Queries per second:\s+([\d.]+)", out).group(1))
lost = re.search(r"Queries lost:\s+\d+ \(([\d.]+)%\)", out)
done = float(re.search(r"Queries completed:\s+(\d+)", out).group(1))
cpu = (after - before) / hz
print(f"{name} {qps:.0f} {float(lost.group(1)) if lost else float('nan'):.2f} {cpu * 1e6 / done if done else float('nan'):.2f}")
PY
}

echo "TCP through each proxy: iperf3 -P $STREAMS, ${DURATION}s; proxy on cores $PROXY_CORES, iperf3 server $BACKEND_CORES, client $CLIENT_CORES"
printf "%-10s %10s %16s\n" proxy Gbit/s "CPU s per Gbit"
direct=$(taskset -c "$CLIENT_CORES" iperf3 -c 127.0.0.1 -p "$iperf_port" -t "$DURATION" -P "$STREAMS" -J |
  python3 -c 'import json,sys; print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 1e9))')
printf "%-10s %10s %16s\n" direct "$direct" -
results=()
for spec in "tolvu $tolvu_tcp $tolvu_pid" "haproxy $haproxy_tcp $haproxy_pid" "nginx $nginx_tcp $nginx_pid"; do
  # shellcheck disable=SC2086
  r=$(tcp_run $spec)
  results+=("$r")
  read -r name gbit cpu <<<"$r"
  printf "%-10s %10s %16s\n" "$name" "$gbit" "$cpu"
done
python3 - "${results[@]}" <<'PY'
import sys
rows = {r.split()[0]: (float(r.split()[1]), float(r.split()[2])) for r in sys.argv[1:]}
best = max(("haproxy", "nginx"), key=lambda k: rows[k][0])
print(f"tolvu / best peer ({best}): throughput {rows['tolvu'][0] / rows[best][0]:.2f}x, "
      f"CPU per Gbit {rows['tolvu'][1] / rows[best][1]:.2f}x (lower is better)")
PY

echo
echo "UDP DNS through each proxy to one NSD: dnsperf -c $DNS_CLIENTS -q 200, ${DURATION}s"
printf "%-10s %10s %8s %14s\n" proxy queries/s lost% "CPU us/query"
r=$(udp_run direct "$nsd_port" "$tolvu_pid")
read -r name qps lost _ <<<"$r"
printf "%-10s %10s %8s %14s\n" direct "$qps" "$lost" -
uresults=()
for spec in "tolvu $tolvu_udp $tolvu_pid" "nginx $nginx_udp $nginx_pid"; do
  # shellcheck disable=SC2086
  r=$(udp_run $spec)
  uresults+=("$r")
  read -r name qps lost cpu <<<"$r"
  printf "%-10s %10s %8s %14s\n" "$name" "$qps" "$lost" "$cpu"
done
python3 - "${uresults[@]}" <<'PY'
import sys
rows = {r.split()[0]: [float(x) for x in r.split()[1:]] for r in sys.argv[1:]}
t, n = rows["tolvu"], rows["nginx"]
print(f"tolvu / nginx: {t[0] / n[0]:.2f}x queries/s; lost {t[1]:.2f}% vs {n[1]:.2f}%")
PY

# Idle connections: the daemon's threads and resident memory before and while
# IDLE_CONNS connections rest piped to a backend that holds them open.
if [ "$IDLE_CONNS" -gt 0 ]; then
  idle_backend=$(free_port); tolvu_idle=$(free_port)
  python3 - "$idle_backend" >"$work/idle-backend.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(4096)
held = []
while True:
    held.append(s.accept()[0])
PY
  pids+=($!)
  wait_port "$idle_backend"
  put bench-idle "$(python3 -c 'import json,sys; print(json.dumps({"value": json.dumps({"id":"bench-idle","domain":"bench-idle","type":"tcp","status":"active","target":"127.0.0.1:"+sys.argv[1],"port":int(sys.argv[2])})}))' "$idle_backend" "$tolvu_idle")"
  wait_port "$tolvu_idle"
  sleep 1
  python3 - "$tolvu_idle" "$IDLE_CONNS" "$tolvu_pid" <<'PY'
import os, socket, sys, time
port, n, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def threads(): return len(os.listdir(f"/proc/{pid}/task"))
def rss_kib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1])
t0, r0 = threads(), rss_kib()
conns = [socket.create_connection(("127.0.0.1", port)) for _ in range(n)]
time.sleep(2)
t1, r1 = threads(), rss_kib()
print(f"\nIdle TCP connections through the daemon: {n}")
print(f"threads {t0} -> {t1}; RSS {r0 / 1024:.1f} -> {r1 / 1024:.1f} MiB ({(r1 - r0) / n:.1f} KiB per connection)")
for c in conns: c.close()
PY
fi
