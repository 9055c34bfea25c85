#!/usr/bin/env bash
# Builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
if [ -f tests/page/package-lock.json ]; then
  (cd tests/page && npm ci --no-audit --no-fund --loglevel=error)
fi
cmake --preset default
cmake --build --preset default
ctest --preset default -j "$(nproc)"
