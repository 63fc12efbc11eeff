#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly over its
# seeds. FUZZ_SECONDS sets the time per target (default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${FUZZ_SECONDS:-10}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[a-z0-9_]*\): .*/\1/p' | sort -u)
# shellcheck disable=SC2086
cmake --build build-fuzz -j"$(nproc)" --target $targets >/dev/null
failed=0
for t in $targets; do
  bin=$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)
  work=$(mktemp -d)
  seeds=()
  for d in "fuzz/seeds/${t#fuzz_}" "fuzz/corpus/${t#fuzz_}"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  if "$bin" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -print_final_stats=0 \
       "$work" "${seeds[@]}" >"$work.log" 2>&1; then
    echo "fuzz $t: no finding in ${SECONDS_EACH}s"
  else
    echo "fuzz $t: FAILED"
    tail -n 40 "$work.log"
    failed=1
  fi
  rm -rf "$work" "$work.log"
done
exit $failed
