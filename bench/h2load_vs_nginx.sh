# Sourced by the h2load benchmarks that set a server of ours beside nginx
# serving the same bytes: the tools, core pinning, a work directory removed on
# exit, free ports, nginx, the byte check and the alternating rounds.
# The caller sets REQUESTS LIMIT ROUNDS CLIENTS STREAMS SERVER_CORES CLIENT_CORES.

# shellcheck source=bench/lib/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/common.sh"
need h2load "apt-get install nghttp2-client"
need curl "apt-get install curl"
need python3 "python3"

pin_server=()
pin_client=()
if command -v taskset >/dev/null 2>&1 && [ "$(nproc)" -ge 8 ]; then
  pin_server=(taskset -c "$SERVER_CORES")
  pin_client=(taskset -c "$CLIENT_CORES")
fi

mkdir -p "$work/www/v2" "$work/tmp"

# start_nginx NGINX CERT KEY: nginx on a free port serving $work/www over TLS 1.3 +
# HTTP/2 with four workers; sets nginx_base.
start_nginx() {
  local port
  port=$(free_port)
  cat >"$work/nginx.conf" <<EOF
worker_processes 4;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  # h2load keeps its connections for the whole run.
  keepalive_requests 10000000;
  types { application/json json; text/plain txt; }
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen 127.0.0.1:$port ssl http2;
    ssl_certificate $2;
    ssl_certificate_key $3;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
EOF
  "${pin_server[@]}" "$1" -c "$work/nginx.conf" -p "$work" >"$work/nginx.log" 2>&1 &
  pids+=($!)
  wait_port "$port"
  nginx_base="https://127.0.0.1:$port"
}

bench_paths=(/v2/openapi.json /robots.txt)

# check_same_bytes BASE...: every base serves the paths as they are in $work/www.
check_same_bytes() {
  local base path
  for base in "$@"; do
    for path in "${bench_paths[@]}"; do
      if ! curl -sSk --http2 --fail "$base$path" -o "$work/check"; then echo "GET $base$path failed" >&2; exit 1; fi
      if ! cmp -s "$work/check" "$work/www$path"; then echo "$base$path does not serve the expected bytes" >&2; exit 1; fi
    done
  done
}

# run NAME URL -> "rps bad": bad counts requests that did not succeed
# (failed, errored, timed out or never sent), -1 when h2load did not finish.
# It runs in a subshell (read < <(run ...)): it reports, the caller counts.
run() {
  local out
  out=$(timeout "$((LIMIT + 15))" "${pin_client[@]}" h2load -t 4 -c "$CLIENTS" -m "$STREAMS" -n "$REQUESTS" \
    --warm-up-time=1 "$2" 2>&1) || true
  echo "$out" >"$work/h2load-$1.log"
  local rps total succeeded
  rps=$(echo "$out" | sed -n 's/^finished in .*, \([0-9.]*\) req\/s.*/\1/p')
  total=$(echo "$out" | sed -n 's/^requests: \([0-9]*\) total.*/\1/p')
  succeeded=$(echo "$out" | sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p')
  if [ -z "$rps" ] || [ -z "$total" ] || [ -z "$succeeded" ]; then
    echo "h2load run $1 did not finish:" >&2
    echo "$out" | tail -5 >&2
    echo "0 -1"
    return
  fi
  echo "$rps $((REQUESTS - succeeded))"
}

median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(a) for a in sys.argv[1:]):.2f}")' "$@"; }

# compare LABEL OURS_BASE: ROUNDS alternating runs of ours and nginx per path, one
# table row of medians per path. failed_any=1 when any request of any run failed.
failed_any=0
compare() {
  local label=$1 ours_base=$2 path name round rps bad ours_rps nginx_rps ratio
  printf '%-18s %14s %8s %14s %8s %8s\n' path "$label req/s" failed "nginx req/s" failed ratio
  # (failed: requests of all rounds that did not succeed)
  for path in "${bench_paths[@]}"; do
    name=$(basename "$path")
    local ours_all=() nginx_all=() ours_failed=0 nginx_failed=0
    for round in $(seq 1 "$ROUNDS"); do
      read -r rps bad < <(run "ours-$name-$round" "$ours_base$path")
      ours_all+=("$rps")
      if [ "$bad" != 0 ]; then failed_any=1; fi
      ours_failed=$((ours_failed + (bad < 0 ? REQUESTS : bad)))
      read -r rps bad < <(run "nginx-$name-$round" "$nginx_base$path")
      nginx_all+=("$rps")
      if [ "$bad" != 0 ]; then failed_any=1; fi
      nginx_failed=$((nginx_failed + (bad < 0 ? REQUESTS : bad)))
    done
    ours_rps=$(median "${ours_all[@]}")
    nginx_rps=$(median "${nginx_all[@]}")
    ratio=$(python3 -c "print(f'{($ours_rps)/($nginx_rps):.2f}x' if $nginx_rps > 0 else 'n/a')")
    printf '%-18s %14s %8s %14s %8s %8s\n' "$path" "$ours_rps" "$ours_failed" "$nginx_rps" "$nginx_failed" "$ratio"
    echo "  rounds: $label ${ours_all[*]}; nginx ${nginx_all[*]}"
  done
}
