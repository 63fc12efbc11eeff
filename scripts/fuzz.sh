#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over its
# seeds, as many at once as there are processors. FUZZ_SECONDS sets the time
# per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-10}
# -O1 with line tables, as libFuzzer's own guide builds: a few seconds per
# target find the same faults, and the build takes half the time of -O2 with
# full debug information.
flags="-O1 -g1 -DNDEBUG"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" >/dev/null
targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $targets >/dev/null

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
fuzz_one() {
  local t=$1 seconds=$2 logs=$3 bin work
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  work=$(mktemp -d)
  local seeds=()
  for d in "fuzz/seeds/${t#fuzz_}" "fuzz/corpus/${t#fuzz_}"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  if "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
       "$work" "${seeds[@]}" >"$logs/$t.log" 2>&1; then
    echo ok >"$logs/$t.status"
  else
    echo failed >"$logs/$t.status"
  fi
  rm -rf "$work"
}
export -f fuzz_one
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$(nproc)" -I{} bash -c 'fuzz_one "$@"' _ {} "$SECONDS_EACH" "$logs"

failed=0
for t in $targets; do
  if [ "$(cat "$logs/$t.status" 2>/dev/null)" = ok ]; then
    echo "fuzz $t: no finding in ${SECONDS_EACH}s"
  else
    echo "fuzz $t: FAILED"
    tail -n 40 "$logs/$t.log" 2>/dev/null || true
    failed=1
  fi
done
exit $failed
