#!/usr/bin/env bash
# Every test: the plain build, then the same suite under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {  # name, extra cmake arguments...
  local dir="build-$1"; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure --timeout 300
}

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
run_suite tsan -DZOLVIK_SANITIZE=thread
run_suite release
