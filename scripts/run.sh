#!/usr/bin/env bash
# Installs what is missing, builds the program alone and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/configure.sh
cmake --build build -j"$(nproc)" --target vorlan
exec ./build/src/vlx_desk/vorlan
