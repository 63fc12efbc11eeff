#!/usr/bin/env bash
# Configures and builds the whole tree (program, tests, benchmarks) in ./build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/configure.sh -DVL_BENCHMARKS=ON
cmake --build build -j"$(nproc)"
