#!/usr/bin/env bash
# Requests per second and latency through a hand-over: client processes make
# a new TLS connection per request (HTTP/1.1, GET /robots.txt) against
# `tolvu start` on a private configuration and free ports; a second instance
# is started mid-run and takes over. Reported beside a quiet second of the
# same run: requests/s, p50, p99, the slowest request and the failures.
#
#   bench/handover_bench.sh
#
# Environment:
#   CLIENTS     client processes (default 8); SECONDS_BEFORE quiet time before
#               the hand-over (3); SECONDS_AFTER time after the new instance serves (3)
#   SERVER_CORES cores for the daemons (default 0-3); CLIENT_CORES for the clients (4-7)
#   BUILD_DIR   where the build goes (default build-bench); BUILD_TYPE (RelWithDebInfo)
#   TOLVU       an already built tolvu to measure instead
# Exit status 1 when any request failed or p99 through the hand-over reached 1 s.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

CLIENTS=${CLIENTS:-8}
SECONDS_BEFORE=${SECONDS_BEFORE:-3}
SECONDS_AFTER=${SECONDS_AFTER:-3}
SERVER_CORES=${SERVER_CORES:-0-3}
CLIENT_CORES=${CLIENT_CORES:-4-7}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
BUILD_DIR=${BUILD_DIR:-$root/build-bench}

command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 2; }
pin_server=()
pin_client=()
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 8 ]; then
  pin_server=(taskset -c "$SERVER_CORES")
  pin_client=(taskset -c "$CLIENT_CORES")
fi

if [ -z "${TOLVU:-}" ]; then
  cmake -S "$root" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" -DTOLVU_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD_DIR" --target tolvu -j6 >/dev/null
  TOLVU=$BUILD_DIR/cli/tolvu
fi

# shellcheck source=bench/lib/common.sh
. "$here/lib/common.sh"
api_port=$(free_port)
mkdir -p "$work/home"
daemon_env=(env CONFIG_DIR="$work/config" DATA_DIR="$work/data" LOGS_DIR="$work/logs" HOME="$work/home" CONFIG_PATH=
  API_PORT="$api_port" HTTP_PORT="$(free_port)" HTTPS_PORT="$(free_port)" WIREGUARD_PORT="$(free_port)"
  API_HOST=127.0.0.1 NOTIFY_SOCKET=)
"${daemon_env[@]}" "${pin_server[@]}" "$TOLVU" start >"$work/first.log" 2>&1 &
first=$!
pids+=("$first")
for _ in $(seq 1 600); do grep -q "Starting API Socket server" "$work/first.log" && break; sleep 0.05; done
grep -q "Starting API Socket server" "$work/first.log" || { cat "$work/first.log"; exit 1; }

# The clients: each records "start end ok" per request until the stop file appears.
cat >"$work/client.py" <<'PY'
import socket, ssl, sys, time, os
port, ca, out, stop = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.set_alpn_protocols(["http/1.1"])
req = b"GET /robots.txt HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"
rows = []
while not os.path.exists(stop):
    t0 = time.time()
    ok = 0
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=20) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(req)
                data = b""
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                ok = 1 if data.startswith(b"HTTP/1.1 200") else 0
    except Exception as e:
        ok = 0
    rows.append("%.6f %.6f %d\n" % (t0, time.time(), ok))
with open(out, "w") as f:
    f.writelines(rows)
PY
clients=()
for i in $(seq 1 "$CLIENTS"); do
  "${pin_client[@]}" python3 "$work/client.py" "$api_port" "$work/config/api/ca.pem" "$work/client-$i.txt" "$work/stop" &
  clients+=($!)
  pids+=($!)
done
sleep "$SECONDS_BEFORE"

handover_start=$(date +%s.%N)
"${daemon_env[@]}" "${pin_server[@]}" "$TOLVU" start >"$work/second.log" 2>&1 &
second=$!
pids+=("$second")
for _ in $(seq 1 600); do grep -q "Starting API Socket server" "$work/second.log" && break; sleep 0.01; done
handover_served=$(date +%s.%N)
first_status=0
wait "$first" || first_status=$?
sleep "$SECONDS_AFTER"
touch "$work/stop"
for p in "${clients[@]}"; do wait "$p" || true; done

python3 - "$handover_start" "$handover_served" "$first_status" "$work"/client-*.txt <<'PY'
import sys
start, served, first_status = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
rows = []
for path in sys.argv[4:]:
    for line in open(path):
        a, b, ok = line.split()
        rows.append((float(a), float(b), int(ok)))
def stats(name, lo, hi):
    sel = [r for r in rows if lo <= r[0] < hi]
    lat = sorted((r[1] - r[0]) * 1000 for r in sel)
    fails = sum(1 for r in sel if not r[2])
    span = hi - lo
    if not lat:
        print("%-22s no requests" % name)
        return None
    q = lambda p: lat[min(len(lat) - 1, int(p * len(lat)))]
    print("%-22s %6d requests in %.2f s  %8.1f req/s  p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  failed %d"
          % (name, len(sel), span, len(sel) / span, q(0.5), q(0.99), lat[-1], fails))
    return q(0.99), fails
quiet = stats("quiet second", start - 1.0, start)
# Every request started from the second instance's start until one second after it served.
through = stats("through the hand-over", start, served + 1.0)
total_fail = sum(1 for r in rows if not r[2])
print("hand-over: second instance serving %.0f ms after its start; old instance exit status %d; failed requests in the whole run: %d"
      % ((served - start) * 1000, first_status, total_fail))
bad = total_fail > 0 or first_status != 0 or through is None or through[0] >= 1000
sys.exit(1 if bad else 0)
PY
