// Per-call costs in process: one RunFrame with both controllers activated,
// one datagram applied (decode and UpdateState, no socket), and one bare host
// call, so the host's own share of the other two can be told apart.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <unistd.h>

#include "driver_main.h"
#include "phone_packet.h"
#include "sim_host.h"

namespace {

const char kDatagram[] = R"({"hand":"right","trigger":0.8,"grip":0.1,"system":false,"stickX":0.0,"stickY":0.0,)"
                         R"("pos":[0.1,1.0,-0.3],"quat":[0,0,0,1]})";

// A provider with both controllers activated and no listener, on a host
// that only counts calls.
struct Rig {
    simhost::SimHost host;
    CServerDriver driver;
    std::string log = "/tmp/zolvik_frame_bench." + std::to_string(getpid()) + ".log";

    Rig() {
        platform::SetFirstLogPathForTesting(log.c_str());
        host.SetRecording(false);
        vr::InitServerDriverContext(host.Context());
        driver.RunFrame();
        host.ActivateAdded();
    }
    ~Rig() {
        vr::CleanupDriverContext();
        platform::SetFirstLogPathForTesting(nullptr);
        std::remove(log.c_str());
    }
};

void RunFrame(benchmark::State &state) {
    Rig rig;
    for (auto _ : state)
        rig.driver.RunFrame();
    state.counters["host calls/frame"] =
        benchmark::Counter(static_cast<double>(rig.host.CallCount()) / static_cast<double>(state.iterations()));
}

void ApplyDatagram(benchmark::State &state) {
    Rig rig;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kDatagram);
        const PhonePacket p = DecodePhonePacket(kDatagram);
        CPhoneControllerDriver &c = p.leftHand ? rig.driver.m_leftController : rig.driver.m_rightController;
        c.UpdateState(p.x, p.y, p.z, p.rotation, p.trigger, p.triggerClick, p.grip, p.menu, p.system, p.stickX,
                      p.stickY, p.stickClick);
    }
}

void HostCall(benchmark::State &state) {
    Rig rig;
    vr::IVRDriverInput *input = vr::VRDriverInput();
    for (auto _ : state)
        input->UpdateScalarComponent(1, 0.5f, 0.0);
}

BENCHMARK(RunFrame);
BENCHMARK(ApplyDatagram);
BENCHMARK(HostCall);

}  // namespace

BENCHMARK_MAIN();
