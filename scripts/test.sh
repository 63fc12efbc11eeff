#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once as
# built for use (./build) and once more under the address and undefined-
# behaviour sanitizers (./build-asan, without the benchmark programs).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
bash scripts/fuzz.sh
# -O1 and line tables only: the sanitizers find the same faults and the
# build takes about half the time of -O2 with full debug information.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DVL_SANITIZE=ON -DVL_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$(nproc)"

# Tests that need X start a private Xvfb of their own (tests/support/xvfb.h),
# so none is started around ctest (the program's window tests fail when a
# DISPLAY is already set from outside).
run_tests() {
  local dir=$1
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600)
}

status=0
run_tests build || status=1
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} run_tests build-asan || status=1
exit $status
