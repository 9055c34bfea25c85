#!/usr/bin/env bash
# The download benchmark: a file of SIZE_MIB (default 1024) served by the
# development download server on loopback, fetched alternately through
# download_file and with `curl -o`, ROUNDS times (default 5).
#
#   bench/download/run.sh [build-dir]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
size_mib="${SIZE_MIB:-1024}"
rounds="${ROUNDS:-5}"

cmake --build "$build" --target download_bench >/dev/null

# Both clients write into memory-backed /dev/shm when it exists, so that the
# disk's write-back does not blur the comparison (TMPDIR overrides).
base="${TMPDIR:-/dev/shm}"
[ -d "$base" ] && [ -w "$base" ] || base=/tmp
work="$(mktemp -d "$base/zorla-bench-XXXXXX")"
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

tools/download_server/make-dev-certs.sh "$work/certs"
# A sparse file: the server reads it without touching the disk.
truncate -s "${size_mib}M" "$work/payload"

python3 tools/download_server/server.py --port 0 --cert "$work/certs/server.pem" --key "$work/certs/server.key" \
  --sidecar "$work/payload" --model "$work/payload" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 100); do
  port="$(grep -o 'localhost:[0-9]*' "$work/server.log" | head -1 | cut -d: -f2 || true)"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "the download server did not start" >&2; cat "$work/server.log" >&2; exit 1; }

"$build/bin/download_bench" --url "https://localhost:$port/models/full.litertlm" --ca "$work/certs/ca.pem" \
  --rounds "$rounds" --work "$work/out"
