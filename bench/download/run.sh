#!/usr/bin/env bash
# The download benchmark: a sparse file of SIZE_MIB (default 1024) served on
# loopback over TLS, fetched alternately through download_file and with
# `curl -o`, ROUNDS times (default 7), from each server in turn: the
# development download server, then Debian's nginx when it is installed
# (apt-get install nginx-light). SERVERS="python nginx" chooses.
#
#   bench/download/run.sh [build-dir]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-7}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
servers="${SERVERS:-python $([ -x "$nginx_bin" ] && echo nginx)}"

cmake --build "$build" --target download_bench >/dev/null

# Both clients write into memory-backed /dev/shm when it exists, so that the
# disk's write-back does not blur the comparison (TMPDIR overrides).
base="${TMPDIR:-/dev/shm}"
[ -d "$base" ] && [ -w "$base" ] || base=/tmp
work="$(mktemp -d "$base/zorla-bench-XXXXXX")"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=""
}
trap 'stop_server; rm -rf "$work"' EXIT

tools/download_server/make-dev-certs.sh "$work/certs"
# A sparse file: the servers read it without touching the disk.
mkdir -p "$work/www/models"
truncate -s "${size_mib}M" "$work/www/models/full.litertlm"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the $2 server did not start" >&2
  return 1
}

start_python() {
  python3 tools/download_server/server.py --port 0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
    --sidecar "$work/www/models/full.litertlm" --model "$work/www/models/full.litertlm" 2>"$work/server.log" &
  server_pid=$!
  port=""
  for _ in $(seq 100); do
    port="$(grep -o 'localhost:[0-9]*' "$work/server.log" | head -1 | cut -d: -f2 || true)"
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "the download server did not start" >&2; cat "$work/server.log" >&2; exit 1; }
}

# One worker, sendfile, TLS; the kernel's TLS where OpenSSL and the kernel
# offer it, so that sendfile also serves the encrypted stream.
start_nginx() {
  port="$(free_port)"
  cat >"$work/nginx.conf" <<CONF
daemon off;
user root;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events {}
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/certs/server.pem;
    ssl_certificate_key $work/certs/server.key;
    ssl_conf_command Options KTLS;
    root $work/www;
  }
}
CONF
  "$nginx_bin" -c "$work/nginx.conf" -p "$work" &
  server_pid=$!
  wait_for_port "$port" nginx
}

status=0
for server in $servers; do
  echo "== server: $server"
  "start_$server"
  "$build/bin/download_bench" --url "https://localhost:$port/models/full.litertlm" --ca "$work/certs/ca.pem" \
    --rounds "$rounds" --work "$work/out" || status=1
  stop_server
  echo
done
exit "$status"
