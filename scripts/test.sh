#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: once as
# built for use (./build) and once more under the address and undefined-
# behaviour sanitizers (./build-asan, without the benchmark programs); then
# the tests of the core, the transfer engine and the session layer that need
# no X server under the thread sanitizer (./build-tsan). Each stage prints
# its time, so a slow one shows where.
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=$(nproc)
run_start=$SECONDS
stage_start=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_start)) s (run so far: $((SECONDS - run_start)) s)"
  stage_start=$SECONDS
}

bash scripts/setup.sh
stage_done "set-up"
# The benchmarks are built by scripts/build.sh, not here: no test runs them.
bash scripts/configure.sh -DVL_BENCHMARKS=OFF
cmake --build build -j"$cpus"
stage_done "build"
bash scripts/fuzz.sh
stage_done "fuzz build and runs"
# Both sanitizer trees are built by clang: it compiles an instrumented unit
# in about half the time GCC takes, and GCC still builds ./build. -O1 and
# line tables only: the sanitizers find the same faults and the build takes
# about half the time of -O2 with full debug information. The precompiled
# headers and the tests' own -Og as in scripts/configure.sh.
sanitized() {
  local dir=$1
  shift
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVL_BENCHMARKS=OFF -DVL_PCH=ON -DVL_TEST_OPT=-Og "$@" >/dev/null
}
sanitized build-asan -DVL_SANITIZE=ON
cmake --build build-asan -j"$cpus"
stage_done "build-asan"
# Only the programs whose code hands work between threads and runs without an
# X server (tests/CMakeLists.txt names them): X libraries are not built with
# the sanitizer, and the memory tests count heap bytes the sanitizer's own
# allocator would disturb.
sanitized build-tsan -DVL_TSAN=ON
cmake --build build-tsan -j"$cpus" --target tsan_tests
stage_done "build-tsan"

# Tests that need X start a private Xvfb of their own (tests/support/xvfb.h),
# so none is started around ctest (the program's window tests fail when a
# DISPLAY is already set from outside).
# Most tests spend their time waiting on sockets, timers and other processes,
# so each tree runs more of them at once than there are processors; those
# that drive windows and typing through X count double (PROCESSORS in
# tests/vl_remote and tests/vlx_desk). The sanitizers make every test heavier
# on the processor, so fewer at once there.
run_tests() {
  local dir=$1 per_cpu=$2
  shift 2
  echo "== tests in $dir"
  (cd "$dir" && ctest --output-on-failure -j"$((cpus * per_cpu))" --timeout 600 "$@")
}

status=0
run_tests build 3 || status=1
stage_done "tests in build"
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=0} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} run_tests build-asan 2 || status=1
stage_done "tests in build-asan"
# A race report fails its test (the sanitizer's exit code).
TSAN_OPTIONS=${TSAN_OPTIONS:-suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1} \
  run_tests build-tsan 2 --label-regex '^tsan$' || status=1
stage_done "tests in build-tsan"
exit $status
