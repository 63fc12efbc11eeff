#!/usr/bin/env bash
# Installs what is missing, builds the program alone and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" >/dev/null
cmake --build build -j"$(nproc)" --target vorlan
exec ./build/src/vlx_desk/vorlan
