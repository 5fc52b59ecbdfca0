#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full build under
# CTest, the platform-free layers and the site again under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded fuzzing run when clang is present.
set -euo pipefail
cd "$(dirname "$0")"

scripts/deps.sh

jobs=$(nproc)

# The build folders and their settings are the presets in CMakePresets.json.
echo "== build"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

echo "== sanitizer build (core, net, site)"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"

fuzz=0
if command -v clang++ >/dev/null 2>&1; then
  echo "== fuzz build"
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  fuzz=1
fi

status=0
echo "== sanitizer tests"
ctest --preset asan -j "$jobs" || status=1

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
ctest --preset release -j "$jobs" || status=1
exit "$status"
