#!/usr/bin/env bash
# Configures and builds one of the test command's build folders:
#   build-stage.sh build-tsan|build-asan|build-fuzz|build-win|build-release|build-sdk
# scripts/test.sh runs the first in front and the rest one after another in
# the background, each ahead of its tests.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"
jobs=$(nproc)
started=$SECONDS
echo "=== $dir"

configure_and_build() {  # cmake arguments...
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
}
# For the builds that are only tested: -O1, as the sanitizers advise, and
# line tables alone for the debug information, which is all that a report's
# stack needs. A third less to compile than -O2 -g.
tested_only=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG")

case "$dir" in
  build-tsan) configure_and_build "${tested_only[@]}" -DZOLVIK_SANITIZE=thread ;;
  build-asan) configure_and_build "${tested_only[@]}" -DZOLVIK_SANITIZE=address,undefined ;;
  build-fuzz)
    # libFuzzer needs clang; only the fuzz targets are built here.
    CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOLVIK_FUZZ=ON -DZOLVIK_TESTS=ON \
      >/dev/null
    cmake --build "$dir" -j"$jobs" --target decode_fuzz datagram_fuzz bridge_message_fuzz bridge_stun_fuzz \
      bridge_dtls_fuzz registry_fuzz
    ;;
  build-win) configure_and_build "${tested_only[@]}" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ;;
  build-release) configure_and_build ;;
  build-sdk)
    # Only what includes the official header: the driver, the simulated host
    # and the tools; the bridge never does.
    configure_and_build "${tested_only[@]}" -DOPENVR_INCLUDE_DIR="$(cd ../shared/openvr-sdk-2.12.1 && pwd)" -DZOLVIK_BRIDGE=OFF
    ;;
  *)
    echo "build-stage.sh: no build folder named $dir" >&2
    exit 2
    ;;
esac
echo "=== $dir built in $((SECONDS - started)) s"
