#!/usr/bin/env bash
# Runs Zorla Desktop against the local development download server, with a
# data folder of its own, so that the whole first-run road can be seen.
# Ctrl-C stops everything this script started.
#
# ZORLA_DEV_DROP=BYTES starts the download server in its drop mode: it cuts
# the connection of the first answer for each file after BYTES of its body;
# ZORLA_DEV_DROP=BYTES:always cuts every answer so.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
tools/download_server/make-dev-certs.sh build/dev-certs
cmake --preset dev >/dev/null
# Only what this script runs: the application, the taskkill stand-in beside it
# and the substitute sidecar that the download server hands out.
cmake --build --preset dev --target zorla-desktop taskkill litert-sidecar-substitute

serve="$root/build/dev-serve"
data_home="$root/build/dev-data"
screens="$root/build/dev-screens"
mkdir -p "$serve" "$data_home" "$screens"
# A model file of a few MiB, made once.
[ -s "$serve/full.litertlm" ] || head -c $((8 * 1024 * 1024)) /dev/urandom > "$serve/full.litertlm"

server_modes=()
if [ -n "${ZORLA_DEV_DROP:-}" ]; then
  drop_mode=once
  case "$ZORLA_DEV_DROP" in
    *:always) drop_mode=always ;;
    *:*) echo "ZORLA_DEV_DROP is BYTES or BYTES:always" >&2; exit 2 ;;
  esac
  server_modes=(--drop-after "${ZORLA_DEV_DROP%%:*}" --drop-mode "$drop_mode")
  echo "Download server: answers cut after ${ZORLA_DEV_DROP%%:*} bytes ($drop_mode)"
fi

pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A sidecar left running by a restart belongs to this run too.
  pkill -f "$data_home/com.dravoken.zorla-desktop/litert-sidecar.exe" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

python3 tools/download_server/server.py --port 8443 \
  --cert build/dev-certs/server.pem --key build/dev-certs/server.key \
  --sidecar build/dev/bin/litert-sidecar-substitute --model "$serve/full.litertlm" "${server_modes[@]}" &
pids+=($!)

if [ -z "${DISPLAY:-}" ]; then
  n=77
  while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
  export DISPLAY=":$n"
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
  openbox --sm-disable >/dev/null 2>&1 &
  pids+=($!)
  trayer --edge top --align right --widthtype pixel --width 64 --heighttype pixel --height 24 >/dev/null 2>&1 &
  pids+=($!)
  (while sleep 5; do import -window root "png:$screens/latest.png.tmp" 2>/dev/null &&
     mv "$screens/latest.png.tmp" "$screens/latest.png"; done) &
  pids+=($!)
  echo "No display: running under Xvfb on $DISPLAY; a screenshot every 5 s at $screens/latest.png"
fi

echo "Data folder: $data_home/com.dravoken.zorla-desktop (remove it to see the first run again)"
while true; do
  # In the background, so that Ctrl-C reaches the clean-up at once.
  XDG_DATA_HOME="$data_home" build/dev/bin/zorla-desktop &
  app=$!
  pids+=("$app")
  set +e
  wait "$app"
  code=$?
  set -e
  [ "$code" -eq 0 ] || { echo "Zorla Desktop ended with exit code $code"; exit "$code"; }
  echo "Zorla Desktop ended with exit code 0; starting it again as the next start would (Ctrl-C stops)."
  sleep 1
done
