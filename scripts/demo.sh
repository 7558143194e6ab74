#!/usr/bin/env bash
# Builds the driver folder, then loads it in a simulated runtime while a
# simulated phone moves both controllers for five seconds. Needs no display;
# without a terminal the view is printed as plain lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh build

# Only what the demo runs, in a folder of its own: no tests, no phone bridge,
# so nothing beyond what deps.sh build installs.
build=build-demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZOLVIK_TESTS=OFF -DZOLVIK_BRIDGE=OFF
cmake --build "$build" -j"$(nproc)"
cmake --install "$build" --prefix "$build/out"

# The phone starts once the host has loaded the driver and opened its port.
(sleep 0.5; exec "$build/bin/zolvik-phone" --demo --duration 5) &
phone=$!
trap 'kill "$phone" 2>/dev/null || true' EXIT
"$build/bin/zolvik-host" --duration 6 "$build/out/zolvik_controller"
wait "$phone"
