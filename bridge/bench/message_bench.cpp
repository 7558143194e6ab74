// The bridge's own work per message, in process: parse, release rules,
// datagram text.
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "net.h"
#include "session/liveness.h"
#include "session/message.h"
#include "session/session_core.h"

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

// The whole way of one message through the session core, the datagram sent
// on loopback: what each message costs whether or not a PC page looks on.
void FeedThroughCore(benchmark::State &state) {
    net::Address to;
    std::string error;
    net::Resolve("127.0.0.1", 9, &to, &error);  // discard: nobody reads it
    bridge::Log log([](const std::string &) {});
    bridge::SessionCore core(to, &log);
    bridge::Session session;
    session.address = "10.0.0.2";
    double now = 1.0;
    for (auto _ : state) {
        now += 0.004;
        core.Feed(session, kHeld.data(), kHeld.size(), now, bridge::Via::kWebSocket);
    }
}
BENCHMARK(FeedThroughCore);

// Of that, what the PC page's figures add to each message: its arrival kept
// for the gap chart, the datagram kept for the 3D view.
void PcPageBookkeeping(benchmark::State &state) {
    bridge::Arrivals arrivals;
    std::mutex mutex;
    phone::State last[2];
    phone::State sent;
    double now = 1.0;
    for (auto _ : state) {
        now += 0.004;
        arrivals.Add(now);
        std::lock_guard<std::mutex> lock(mutex);
        last[sent.left] = sent;
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK(PcPageBookkeeping);

}  // namespace

BENCHMARK_MAIN();
