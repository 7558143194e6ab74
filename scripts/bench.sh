#!/usr/bin/env bash
# Every benchmark, in Release: the decoder, a frame, latency and burst against
# a bare receiver, allocations, idle time and stop time; the bridge; the phone
# page in each browser engine (headless Chromium, Firefox ESR, WebKitGTK), on
# loopback and across a Wi-Fi-like path. Not part of the test command: the
# figures need a quiet machine, and take about half an hour.
# Results go to build-bench/results/; the plots to docs/latency.png and
# docs/browser-latency.png.
#   BROWSER_ENGINES=chromium,firefox,webkit          the engines to measure (browser_bench.py --engines)
#   BROWSER_TRANSPORTS=ws,post,channel,channel-post   the page's transports to measure (browser_bench.py --transports)
set -euo pipefail
cd "$(dirname "$0")/.."
out=build-bench/results
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DZOLVIK_BENCH=ON -DZOLVIK_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)" --target decode_bench frame_bench latency driver_costs \
  zolvik-bridge bridge_message_bench delay_line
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

# The real page in each engine against the Release bridge, a UDP receiver
# standing in for the driver (the data channel where the engine has WebRTC).
# The plot sets today's page in Chromium beside the figures kept from before
# it sent on every change (bridge/bench/before/).
engines=${BROWSER_ENGINES:-chromium,firefox,webkit}
transports=${BROWSER_TRANSPORTS:-ws,post,channel,channel-post}
if [ -x /usr/bin/chromium ]; then
  /usr/bin/python3 bridge/bench/browser_bench.py --engines "$engines" --transports "$transports" --out "$out/browser" \
    --label after- -- build-bench/bin/zolvik-bridge | tee "$out/browser.txt"
  if command -v gnuplot >/dev/null; then
    gnuplot -e "dir='$out/browser'; output='docs/browser-latency.png'" bridge/bench/browser_plot.gp
    echo "plot: docs/browser-latency.png"
  fi
  # How far the controller trails the hand, with the page's prediction off
  # and at its default (and a horizon either side).
  /usr/bin/python3 bridge/bench/predict_bench.py --horizons 0,25,35,45 --out "$out/predict" \
    -- build-bench/bin/zolvik-bridge | tee "$out/predict.txt"
  if command -v gnuplot >/dev/null; then
    gnuplot -e "dir='$out/predict'; horizon=35; output='docs/prediction.png'" bridge/bench/predict_plot.gp
  fi
  # The same page and bridge 5 ms apart each way, without loss and with 3 %
  # lost each way (namespaces of their own and delay_line between them).
  /usr/bin/python3 bridge/bench/browser_bench.py --engines "$engines" --transports "$transports" --delay-ms 5 \
    --loss 0,3 --seconds 30 --seed 1 --out "$out/browser" --label path- -- build-bench/bin/zolvik-bridge \
    | tee "$out/browser-path.txt"
else
  echo "browser benchmark skipped: no /usr/bin/chromium (apt-get install chromium)"
fi
