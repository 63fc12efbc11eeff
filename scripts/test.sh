#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Tests that need a display get their own Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/fuzz.sh
cd build
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -j"$(nproc)" --timeout 600
fi
exec ctest --output-on-failure -j"$(nproc)" --timeout 600
