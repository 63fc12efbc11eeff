#!/usr/bin/env bash
# Configures ./build, the tree that the program and the test command share.
# Line tables only: enough for backtraces, and a third quicker to compile
# than full debug information on a small machine.
set -euo pipefail
cd "$(dirname "$0")/.."
# GCC collects its heap from 1 GiB on, not 128 MiB: the coroutine-heavy units
# then spend a fifth less time; two of them at once stay within a few GiB.
# Asio, the standard library and GoogleTest come precompiled
# (cmake/precompile.cmake).
flags="-O2 -g1 -DNDEBUG"
gcc_heap="--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags $gcc_heap" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DVL_PCH=ON >/dev/null
