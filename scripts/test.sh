#!/usr/bin/env bash
# Every test: the suite under ThreadSanitizer, the plain build, and the
# Windows build under Wine. Stages run one after another, so no two of them
# bind UDP port 9999 at once.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

configure_and_build() {  # dir, cmake arguments...
  local dir="$1"; shift
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
configure_and_build build-tsan -DZOLVIK_SANITIZE=thread
ctest --test-dir build-tsan --output-on-failure --timeout 300

if [ "${ZOLVIK_SKIP_WINDOWS:-0}" != 1 ]; then
  configure_and_build build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
  WINEPREFIX=$(mktemp -d /tmp/zolvik-wine.XXXXXX)
  export WINEPREFIX WINEDEBUG=-all
  trap 'wineserver -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  timeout 300 wineboot -i >/dev/null 2>&1
  ctest --test-dir build-win --output-on-failure --timeout 300
  wineserver -k >/dev/null 2>&1 || true
fi

configure_and_build build-release
ctest --test-dir build-release --output-on-failure --timeout 300
