// The bridge's own work per message, in process: parse, release rules,
// datagram text.
#include <benchmark/benchmark.h>

#include <string>

#include "session/liveness.h"
#include "session/message.h"

namespace {

const std::string kHeld =
    "z1 R 1.0000 1 0.5000 1 0 0.2500 -0.5000 1 0.0000 0.7071 0.0000 0.7071 0.2000 -0.2000 -0.4000";

void ParseOnly(benchmark::State &state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bridge::ParseMessage(kHeld.data(), kHeld.size()));
}
BENCHMARK(ParseOnly);

void ParseAndBuild(benchmark::State &state) {
    bridge::Liveness liveness;
    double now = 0;
    for (auto _ : state) {
        const bridge::Parsed p = bridge::ParseMessage(kHeld.data(), kHeld.size());
        const bridge::Sends s = liveness.OnMessage(p.message, now += 0.008);
        benchmark::DoNotOptimize(phone::BuildDatagram(s.states[0]));
    }
}
BENCHMARK(ParseAndBuild);

}  // namespace

BENCHMARK_MAIN();
