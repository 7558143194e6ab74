#!/usr/bin/env bash
# Every benchmark, in Release: the decoder, a frame, latency and burst against
# a bare receiver, allocations, idle time and stop time. Not part of the test
# command: the figures need a quiet machine, and take about two minutes.
# Results go to build-bench/results/; the latency plot to docs/latency.png.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-bench/results
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZOLVIK_BENCH=ON -DZOLVIK_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target decode_bench frame_bench latency driver_costs \
  zolvik-bridge bridge_message_bench
mkdir -p "$out"

build-bench/bench/decode_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  | tee "$out/decode.txt"
build-bench/bench/frame_bench --benchmark_repetitions=5 | tee "$out/frame.txt"
build-bench/bench/latency --out "$out" | tee "$out/latency.txt"
build-bench/bench/driver_costs | tee "$out/costs.txt"
if command -v gnuplot >/dev/null; then
  gnuplot -e "dir='$out'; output='docs/latency.png'" bench/latency_plot.gp
  echo "plot: docs/latency.png"
fi

# The phone bridge: its per-message work, then the program under phone load
# (in a network namespace of its own: it binds TCP 8443 and UDP 9999).
build-bench/bridge/bench/bridge_message_bench --benchmark_repetitions=5 | tee "$out/bridge_message.txt"
unshare -n bash -c "ip link set lo up && exec /usr/bin/python3 bridge/bench/bridge_bench.py build-bench/bin/zolvik-bridge" \
  | tee "$out/bridge.txt"
