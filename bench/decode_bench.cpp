// Cost of decoding one datagram, set against the cheapest possible pass over
// the same bytes (finding their end), so the figures mean something on any machine.
#include "phone_packet.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <unistd.h>

namespace {

const char kExample[] = R"({"hand":"left","trigger":0.8,"grip":0.1,"system":false,"stickX":0.0,"stickY":0.0,)"
                        R"("pos":[0.1,0.0,-0.3],"quat":[0,0,0,1]})";

const char kEveryKey[] =
    R"({"hand":"left","trigger":0.8,"triggerClick":true,"grip":0.1,"menu":false,"system":false,)"
    R"("stickX":-0.25,"stickY":0.5,"stickClick":false,"pos":[0.1,1.2,-0.3],"quat":[0.1,0.2,0.3,0.927]})";

const char kEuler[] = R"({"hand":"left","trigger":0.8,"grip":0.1,"system":false,"stickX":0.0,"stickY":0.0,)"
                      R"("pos":[0.1,0.0,-0.3],"rot":[10,20,30]})";

// The largest datagram the listener keeps, with no key in it: every search
// runs to the end.
const std::string &NoKey() {
    static const std::string s = [] {
        const char unit[] = R"("padding":[0.125,-0.5,7],)";
        std::string t = "{";
        while (t.size() + sizeof unit - 1 < 2047)
            t += unit;
        t.append(2047 - t.size(), ' ');
        return t;
    }();
    return s;
}

void Decode(benchmark::State &state, const char *text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        PhonePacket p = DecodePhonePacket(text);
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(std::strlen(text)));
}

void Floor(benchmark::State &state, const char *text) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(text);
        size_t n = std::strlen(text);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(std::strlen(text)));
}

BENCHMARK_CAPTURE(Decode, example, kExample);
BENCHMARK_CAPTURE(Floor, example, kExample);
BENCHMARK_CAPTURE(Decode, every_key, kEveryKey);
BENCHMARK_CAPTURE(Floor, every_key, kEveryKey);
BENCHMARK_CAPTURE(Decode, euler, kEuler);
BENCHMARK_CAPTURE(Floor, euler, kEuler);
BENCHMARK_CAPTURE(Decode, no_key_2047, NoKey().c_str());
BENCHMARK_CAPTURE(Floor, no_key_2047, NoKey().c_str());

// Prints decode/floor per payload once everything has run. On a shared
// machine run with --benchmark_repetitions and
// --benchmark_enable_random_interleaving: the fastest run of each stands for
// it (or its median, when only aggregates are reported).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            const bool usable = r.run_type == Run::RT_Iteration || r.aggregate_name == "median";
            if (!usable || r.error_occurred)
                continue;
            const double ns = r.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                              benchmark::GetTimeUnitMultiplier(r.time_unit);
            auto it = m_ns.find(r.run_name.str());
            if (it == m_ns.end() || ns < it->second)
                m_ns[r.run_name.str()] = ns;
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-14s %12s %12s %8s\n", "payload", "decode ns", "floor ns", "ratio");
        for (const auto &d : m_ns) {
            if (d.first.compare(0, 7, "Decode/") != 0)
                continue;
            const std::string payload = d.first.substr(7);
            auto f = m_ns.find("Floor/" + payload);
            if (f == m_ns.end() || f->second <= 0.0)
                continue;
            std::printf("%-14s %12.1f %12.1f %8.1f\n", payload.c_str(), d.second, f->second, d.second / f->second);
        }
    }

private:
    std::map<std::string, double> m_ns;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    // Colour only on a terminal, so piped figures stay readable.
    RatioReporter reporter(isatty(fileno(stdout)) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                  : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
