#!/usr/bin/env bash
# Configures ./build, the tree that the program and the test command share.
# Line tables only: enough for backtraces, and a third quicker to compile
# than full debug information on a small machine.
set -euo pipefail
cd "$(dirname "$0")/.."
# Asio, the standard library and GoogleTest come precompiled
# (cmake/precompile.cmake). The test programs' own units are built with -Og:
# what they test, the libraries, is built as the program is. Further options
# (the benchmarks on or off) come from the caller.
flags="-O2 -g1 -DNDEBUG"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DVL_PCH=ON -DVL_TEST_OPT=-Og \
  "$@" >/dev/null
