#!/usr/bin/env bash
# Every test: the suite under ThreadSanitizer, under AddressSanitizer with
# UndefinedBehaviorSanitizer, the fuzz targets for a minute each, the Windows
# build under Wine, the plain build, and the plain build against the official
# OpenVR SDK header. Stages run one after another, so no two of them bind UDP
# port 9999 at once. Any sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

# Each stage's time, printed at the end (docs/building.md keeps the figures).
times=()
stage_started=$SECONDS
stage_name=""
stage() {  # name of the stage that starts now
  [ -z "$stage_name" ] || times+=("$(printf '%-10s %4d s' "$stage_name" $((SECONDS - stage_started)))")
  stage_name="$1"
  stage_started=$SECONDS
}
report_times() {
  stage ""
  echo "=== stage times"
  printf '%s\n' "${times[@]}"
  echo "total      $SECONDS s"
}

stage deps
bash scripts/deps.sh test
jobs=$(nproc)

# The C and C++ sources keep the project's style (.clang-format).
stage format
echo "=== format"
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run --Werror

configure_and_build() {  # dir, cmake arguments...
  local dir="$1"; shift
  stage "$dir"
  echo "=== $dir"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
configure_and_build build-tsan -DZOLVIK_SANITIZE=thread
# Two tests at a time: each that binds a shared port, or drives a browser,
# holds a lock of the same name (udp9999, browser); timed ones run alone.
ctest --test-dir build-tsan --output-on-failure --timeout 300 -LE plain-only -j"$jobs"

configure_and_build build-asan -DZOLVIK_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --timeout 300 -LE plain-only -j"$jobs"

# libFuzzer needs clang; only the fuzz targets are built here.
stage build-fuzz
echo "=== build-fuzz"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLVIK_FUZZ=ON -DZOLVIK_TESTS=ON \
  >/dev/null
cmake --build build-fuzz -j"$jobs" --target decode_fuzz datagram_fuzz bridge_message_fuzz bridge_stun_fuzz bridge_dtls_fuzz \
  registry_fuzz
# A minute each, two at a time.
ctest --test-dir build-fuzz -L fuzz --output-on-failure -j"$jobs"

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
ctest --test-dir build-release --output-on-failure --timeout 300 -LE plain-only -j"$jobs"
ctest --test-dir build-release --output-on-failure --timeout 300 -L plain-only

# The same sources against the official header our declarations follow. It is
# not part of the project: it sits beside the checkout, where there is one.
# Only what includes that header: the driver, the simulated host and the
# tools; the bridge never does.
sdk=../shared/openvr-sdk-2.12.1
if [ -d "$sdk" ]; then
  configure_and_build build-sdk -DOPENVR_INCLUDE_DIR="$(cd "$sdk" && pwd)" -DZOLVIK_BRIDGE=OFF
  ctest --test-dir build-sdk --output-on-failure --timeout 300 -LE plain-only -j"$jobs"
else
  echo "=== build-sdk skipped: no official OpenVR SDK header folder at $sdk (beside the project)"
fi
report_times
