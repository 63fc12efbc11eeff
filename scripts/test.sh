#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once as
# built for use (./build) and once more under the address and undefined-
# behaviour sanitizers (./build-asan, without the benchmark programs); then
# the tests of the core, the transfer engine and the session layer that need
# no X server under the thread sanitizer (./build-tsan).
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
# Only the programs whose code hands work between threads and runs without an
# X server (tests/CMakeLists.txt names them): X libraries are not built with
# the sanitizer, and the memory tests count heap bytes the sanitizer's own
# allocator would disturb.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DVL_TSAN=ON -DVL_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j"$(nproc)" --target tsan_tests

# Tests that need X start a private Xvfb of their own (tests/support/xvfb.h),
# so none is started around ctest (the program's window tests fail when a
# DISPLAY is already set from outside).
run_tests() {
  local dir=$1
  shift
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$(nproc)" --timeout 600 "$@")
}

status=0
run_tests build || status=1
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} run_tests build-asan || status=1
# A race report fails its test (the sanitizer's exit code).
TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1} \
  run_tests build-tsan --label-regex '^tsan$' || status=1
exit $status
