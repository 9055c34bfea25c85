#!/usr/bin/env bash
# Runs tests of the build tree beside a CPU load, as on a busy laptop or a
# small CI machine: LOAD_LOOPS busy loops (one per core unless set), stopped
# when the tests end. The arguments go to ctest; with none, the window label
# runs five times over, each test stopping at its first failure.
#   scripts/test-under-load.sh
#   LOAD_LOOPS=16 scripts/test-under-load.sh -L window -R grants --repeat until-fail:5
set -euo pipefail
cd "$(dirname "$0")/.."
loops=${LOAD_LOOPS:-$(nproc)}
[ $# -gt 0 ] || set -- -L window --repeat until-fail:5

busy=()
stop_load() {
  [ ${#busy[@]} -eq 0 ] || kill "${busy[@]}" 2>/dev/null || true
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
for _ in $(seq "$loops"); do
  sh -c 'while :; do :; done' &
  busy+=($!)
done
echo "running beside $loops busy loops"
ctest --test-dir "${BUILD_DIR:-build/default}" --output-on-failure "$@"
