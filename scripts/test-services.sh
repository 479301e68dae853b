# shellcheck shell=bash
# Sourced by scripts/test: starts the private services tests use, exporting
# where they are. A service that cannot start is left out (with the reason
# printed); the tests that need it report themselves skipped.
#
# Docker engine: a private dockerd whose data root, exec root and socket live in
# a temporary directory; TOLVU_TEST_DOCKER_HOST=unix://<dir>/docker.sock.
# Set TOLVU_TEST_NO_DOCKER=1 to leave it out.

_tolvu_dockerd_dir=""
_tolvu_dockerd_pid=""

_tolvu_start_dockerd() {
  unset TOLVU_TEST_DOCKER_HOST
  if [ -n "${TOLVU_TEST_NO_DOCKER:-}" ]; then
    echo "test-services: Docker engine left out (TOLVU_TEST_NO_DOCKER is set)"
    return 0
  fi
  if ! command -v dockerd >/dev/null 2>&1 || ! command -v docker >/dev/null 2>&1; then
    echo "test-services: no Docker engine: dockerd or docker not found (Debian package docker.io)"
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "test-services: no Docker engine: dockerd needs root"
    return 0
  fi
  _tolvu_dockerd_dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvu-dockerd-XXXXXX") || return 0
  local d=$_tolvu_dockerd_dir
  dockerd --data-root "$d/root" --exec-root "$d/exec" -H "unix://$d/docker.sock" \
    --pidfile "$d/docker.pid" >"$d/dockerd.log" 2>&1 &
  _tolvu_dockerd_pid=$!
  for _ in $(seq 1 120); do
    if ! kill -0 "$_tolvu_dockerd_pid" 2>/dev/null; then
      break
    fi
    if [ -S "$d/docker.sock" ] && DOCKER_HOST="unix://$d/docker.sock" docker info >/dev/null 2>&1; then
      export TOLVU_TEST_DOCKER_HOST="unix://$d/docker.sock"
      echo "test-services: private Docker engine at $TOLVU_TEST_DOCKER_HOST"
      return 0
    fi
    sleep 0.25
  done
  echo "test-services: the private Docker engine did not start; its log ends with:"
  tail -n 5 "$d/dockerd.log" | sed 's/^/  /' || true
  _tolvu_stop_dockerd
  return 0
}

_tolvu_stop_dockerd() {
  unset TOLVU_TEST_DOCKER_HOST
  if [ -n "$_tolvu_dockerd_pid" ]; then
    kill "$_tolvu_dockerd_pid" 2>/dev/null || true
    for _ in $(seq 1 80); do
      kill -0 "$_tolvu_dockerd_pid" 2>/dev/null || break
      sleep 0.25
    done
    kill -9 "$_tolvu_dockerd_pid" 2>/dev/null || true
    wait "$_tolvu_dockerd_pid" 2>/dev/null || true
    _tolvu_dockerd_pid=""
  fi
  if [ -n "$_tolvu_dockerd_dir" ]; then
    # Volume and container mounts under the data root go away with the engine;
    # anything still mounted is unmounted before the directory is removed.
    { grep -o " $_tolvu_dockerd_dir/[^ ]*" /proc/self/mounts 2>/dev/null || true; } | sort -r | while read -r m; do
      umount -l "$m" 2>/dev/null || true
    done
    rm -rf "$_tolvu_dockerd_dir" || true
    _tolvu_dockerd_dir=""
  fi
}

start_test_services() {
  _tolvu_start_dockerd
}

stop_test_services() {
  _tolvu_stop_dockerd
}
