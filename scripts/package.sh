#!/usr/bin/env bash
# Both downloads in one go, in Release: zolvik-<version>-linux-x64.tar.gz and
# zolvik-<version>-windows-x64.zip, into out/packages/, each checked as the
# test command checks it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
jobs=$(nproc)
mkdir -p out/packages
for platform in linux-x64 windows-x64; do
  dir=build-package-$platform
  args=(-DCMAKE_BUILD_TYPE=Release -DZOLVIK_TESTS=OFF)
  [ "$platform" = windows-x64 ] && args+=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
  cmake -S . -B "$dir" "${args[@]}" >/dev/null
  cmake --build "$dir" -j"$jobs"
  cmake --build "$dir" --target package >/dev/null
  archive=$(ls "$dir"/package/zolvik-*-"$platform".*)
  bash tests/check_package.sh "$archive" "$platform"
  cp "$archive" out/packages/
done
ls -l out/packages
