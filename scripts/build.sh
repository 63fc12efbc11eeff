#!/usr/bin/env bash
# Configures and builds the whole tree (program, tests, benchmarks) in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/configure.sh
cmake --build build -j"$(nproc)"
