#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full build under
# CTest, the platform-free layers and the site again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded fuzzing run when clang is present.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh

jobs=$(nproc)
gen=(-G Ninja)

echo "== build"
cmake -S . -B build "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

echo "== sanitizer build (core, net, site)"
cmake -S . -B build-asan "${gen[@]}" -DCMAKE_BUILD_TYPE=Debug \
  -DQYX_BUILD_UI=OFF -DQYX_BUILD_SITE=ON -DQYX_BUILD_BENCH=OFF \
  -DQYX_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs"

fuzz=0
if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz build"
  cmake -S . -B build-fuzz "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF \
    -DQYX_BUILD_UI=OFF -DQYX_BUILD_SITE=ON -DQYX_BUILD_BENCH=OFF -DQYX_FUZZ=ON >/dev/null
  cmake --build build-fuzz -j "$jobs"
  fuzz=1
fi

status=0
echo "== sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" || status=1

if [ "$fuzz" = 1 ]; then
  echo "== fuzzing (bounded)"
  for f in build-fuzz/tests/fuzz/fuzz_*; do
    [ -x "$f" ] && [ -f "$f" ] || continue
    # The whole output stays in a log beside the fuzzer: a crash report is long.
    log="$f.log"
    if "$f" -runs="${QYX_FUZZ_RUNS:-300000}" -max_len=4096 -seed=1 >"$log" 2>&1; then
      tail -n 2 "$log"
    else
      status=1
      echo "$(basename "$f") failed; full output in $log" >&2
      tail -n 40 "$log" >&2
    fi
  done
fi

echo "== tests"
ctest --test-dir build --output-on-failure -j "$jobs" || status=1
exit "$status"
