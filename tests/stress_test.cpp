// Everything at once on the built library: two phones flooding both hands,
// frames at about 1 kHz, pose reads in a loop, and the left controller
// deactivated and activated again every few milliseconds. Checked as it happens, by an
// observer on the host, since storing millions of calls would cost more than
// the driver does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "phone_packet_keys.h"
#include "running_driver.h"

using net::UdpSocket;
using simhost::Event;

namespace {

const uint16_t kPort = phone_keys::kPort;
const uint32_t kIndex[2] = {1, 2};  // right, left
const char *const kSerial[2] = {"Zolvik_Right", "Zolvik_Left"};

#if defined(__SANITIZE_THREAD__)
const double kDefaultSeconds = 4.0;  // everything runs several times slower
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const double kDefaultSeconds = 4.0;
#else
const double kDefaultSeconds = 8.0;
#endif
#else
const double kDefaultSeconds = 8.0;
#endif

double StressSeconds() {
    const char *s = std::getenv("ZOLVIK_STRESS_SECONDS");
    const double v = s ? std::atof(s) : kDefaultSeconds;
    return v > 0.0 && v <= 60.0 ? v : kDefaultSeconds;
}

// Datagram values: the same number in all seven pose slots, odd for the
// right hand and even for the left, never below the height threshold.
std::string Datagram(int hand, uint32_t counter, bool system) {
    const unsigned v = 2 * (1 + (counter & 0x3FFFFF)) + (hand == 0 ? 1 : 0);
    char text[256];
    std::snprintf(text, sizeof(text),
                  "{\"hand\":\"%s\",\"trigger\":0.5,\"system\":%s,\"pos\":[%u,%u,%u],\"quat\":[%u,%u,%u,%u]}",
                  hand == 0 ? "right" : "left", system ? "true" : "false", v, v, v, v, v, v, v);
    return text;
}

class Checker {
public:
    static const size_t kMaxHandles = 1 << 20;

    Checker() : m_handles(new Slot[kMaxHandles]) {}

    // Whether a pose is one the driver could have made: the default, or one
    // datagram's values for this hand, whole.
    static bool Whole(int hand, const vr::DriverPose_t &p) {
        const double v = p.vecPosition[0];
        if (v == (hand == 0 ? 0.2 : -0.2))
            return p.vecPosition[1] == 1.15 && p.vecPosition[2] == -0.45 && p.qRotation.w == 1.0 &&
                   p.qRotation.x == 0.0 && p.qRotation.y == 0.0 && p.qRotation.z == 0.0;
        const unsigned n = static_cast<unsigned>(v);
        return v >= 1.0 && static_cast<double>(n) == v && (n % 2 == 1) == (hand == 0) && p.vecPosition[1] == v &&
               p.vecPosition[2] == v && p.qRotation.w == v && p.qRotation.x == v && p.qRotation.y == v &&
               p.qRotation.z == v;
    }

    void Observe(const Event &e) {
        switch (e.kind) {
            case Event::kPoseUpdated: {
                const int hand = e.deviceIndex == kIndex[0] ? 0 : e.deviceIndex == kIndex[1] ? 1 : -1;
                if (hand < 0)
                    return Violation(m_unknownDevice);
                if (m_deactivated[hand].load())
                    Violation(m_whileDeactivated);
                if (!Whole(hand, e.pose))
                    Violation(m_torn);
                if (e.pose.vecPosition[0] >= 1.0)
                    ++m_poses[hand];
                return;
            }
            case Event::kComponentCreated: {
                if (e.handle >= kMaxHandles)
                    return Violation(m_unknownHandle);
                const int hand = e.container == 1000 + kIndex[0] ? 0 : 1;
                Slot &s = m_handles[e.handle];
                s.hand.store(static_cast<uint8_t>(hand));
                s.generation.store(m_generation[hand].load());
                s.system.store(e.text == "/input/system/click");
                s.known.store(true);
                return;
            }
            case Event::kBooleanUpdated:
            case Event::kScalarUpdated: {
                if (e.handle >= kMaxHandles || !m_handles[e.handle].known.load())
                    return Violation(m_unknownHandle);
                Slot &s = m_handles[e.handle];
                const int hand = s.hand.load();
                if (m_deactivated[hand].load())
                    Violation(m_whileDeactivated);
                if (s.generation.load() != m_generation[hand].load())
                    Violation(m_staleHandle);
                if (e.kind == Event::kBooleanUpdated && s.system.load()) {
                    // Per handle: never two presses, or two releases, in a row.
                    const uint8_t now = e.boolValue ? kPressed : kReleased;
                    const uint8_t before = s.click.exchange(now);
                    if (before == now)
                        Violation(m_clickRepeated);
                    else if (before == kNone && now == kReleased)
                        ++m_releaseFirst;  // a pulse held across a re-activation ends on the new handle
                    if (e.boolValue)
                        ++m_presses[hand];
                }
                return;
            }
            default:
                return;
        }
    }

    // The toggler's side: set right after Deactivate returns, cleared right
    // before Activate is called.
    void SetDeactivated(int hand, bool on) {
        if (!on)
            ++m_generation[hand];
        m_deactivated[hand].store(on);
    }

    std::atomic<uint64_t> m_unknownDevice{0}, m_whileDeactivated{0}, m_torn{0}, m_unknownHandle{0}, m_staleHandle{0},
        m_clickRepeated{0}, m_releaseFirst{0}, m_tornRead{0};
    std::atomic<uint64_t> m_poses[2] = {}, m_presses[2] = {};

private:
    enum : uint8_t { kNone, kPressed, kReleased };
    struct Slot {
        std::atomic<bool> known{false};
        std::atomic<uint8_t> hand{0};
        std::atomic<bool> system{false};
        std::atomic<uint32_t> generation{0};
        std::atomic<uint8_t> click{kNone};
    };
    void Violation(std::atomic<uint64_t> &counter) { ++counter; }

    std::unique_ptr<Slot[]> m_handles;
    std::atomic<bool> m_deactivated[2] = {};
    std::atomic<uint32_t> m_generation[2] = {};
};

// Starts the built library with both hands at their fixed indices.
void StartDriver(simhost::SimHost &host, simhost::RunningDriver &driver) {
    std::string error;
    ASSERT_TRUE(driver.Start(ZOLVIK_DRIVER_PATH, &error)) << error;
    for (int hand = 0; hand < 2; ++hand)
        ASSERT_EQ(host.IndexOf(kSerial[hand]), kIndex[hand]);
}

TEST(Stress, FloodFramesReadsAndReactivation) {
    const auto duration = std::chrono::duration<double>(StressSeconds());
    simhost::SimHost host;
    Checker checker;
    host.SetRecording(false);
    host.SetObserver([&checker](const Event &e) { checker.Observe(e); });

    simhost::RunningDriver driver(host);
    ASSERT_NO_FATAL_FAILURE(StartDriver(host, driver));
    vr::IServerTrackedDeviceProvider *provider = driver.Provider();
    vr::ITrackedDeviceServerDriver *devices[2] = {host.DeviceOf(kSerial[0]), host.DeviceOf(kSerial[1])};

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0}, frames{0}, reads{0}, toggles{0};
    std::vector<std::thread> threads;

    for (int phone = 0; phone < 2; ++phone) {
        threads.emplace_back([&, phone] {
            UdpSocket socket;
            for (uint32_t i = 0; !stop.load(); ++i) {
                const int hand = (i + phone) % 2;
                if (socket.SendTo(kPort, Datagram(hand, i * 2 + phone, i % 16 == 0)))
                    ++sent;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            provider->RunFrame();
            ++frames;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (int hand = 0; hand < 2; ++hand)
                if (!Checker::Whole(hand, devices[hand]->GetPose()))
                    ++checker.m_tornRead;
            ++reads;
        }
    });
    threads.emplace_back([&] {
        // The left one only: the right keeps its handles, so its pulses are
        // seen whole on one handle.
        const int hand = 1;
        while (!stop.load()) {
            devices[hand]->Deactivate();
            checker.SetDeactivated(hand, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            checker.SetDeactivated(hand, false);
            host.Activate(devices[hand], kIndex[hand]);
            ++toggles;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::this_thread::sleep_for(duration);
    stop.store(true);
    for (std::thread &t : threads)
        t.join();
    driver.Stop();
    host.SetObserver(nullptr);

    std::printf(
        "%.1f s: %llu datagrams sent, poses with datagram values right %llu left %llu, presses right %llu left %llu, "
        "%llu frames, %llu read pairs, %llu re-activations, %llu pulses ended on a new handle\n",
        duration.count(), static_cast<unsigned long long>(sent.load()),
        static_cast<unsigned long long>(checker.m_poses[0].load()),
        static_cast<unsigned long long>(checker.m_poses[1].load()),
        static_cast<unsigned long long>(checker.m_presses[0].load()),
        static_cast<unsigned long long>(checker.m_presses[1].load()), static_cast<unsigned long long>(frames.load()),
        static_cast<unsigned long long>(reads.load()), static_cast<unsigned long long>(toggles.load()),
        static_cast<unsigned long long>(checker.m_releaseFirst.load()));

    EXPECT_EQ(checker.m_torn.load(), 0u) << "torn pose published";
    EXPECT_EQ(checker.m_tornRead.load(), 0u) << "torn pose read";
    EXPECT_EQ(checker.m_whileDeactivated.load(), 0u) << "published while deactivated";
    EXPECT_EQ(checker.m_clickRepeated.load(), 0u) << "system click not alternating";
    EXPECT_EQ(checker.m_unknownDevice.load(), 0u) << "pose for an unknown device";
    EXPECT_EQ(checker.m_unknownHandle.load(), 0u) << "update on a handle never created";
    EXPECT_EQ(checker.m_staleHandle.load(), 0u) << "update on a previous activation's handle";
    // The checks above mean something only if every part ran.
    for (int hand = 0; hand < 2; ++hand) {
        EXPECT_GT(checker.m_poses[hand].load(), 100u) << kSerial[hand];
        EXPECT_GT(checker.m_presses[hand].load(), 0u) << kSerial[hand];
    }
    EXPECT_GT(frames.load(), 100u);
    EXPECT_GT(reads.load(), 100u);
    EXPECT_GT(toggles.load(), 10u);
}

// Datagrams that queue up while the listener is busy (here: held inside a
// host call) are read back several at a time; each must still be applied on
// its own, in order, for its own hand, with the bad ones among them dropped.
TEST(Stress, QueuedDatagramsAreAppliedInOrder) {
    simhost::SimHost host;
    std::atomic<bool> holding{false}, release{false};
    host.SetObserver([&](const Event &e) {
        if (e.kind != Event::kPoseUpdated || e.pose.vecPosition[0] != 1.0)
            return;
        holding.store(true);
        for (int i = 0; i < 5000 && !release.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    simhost::RunningDriver driver(host);
    ASSERT_NO_FATAL_FAILURE(StartDriver(host, driver));

    UdpSocket sender;
    ASSERT_TRUE(sender.SendTo(kPort, "{\"pos\":[1,1,1]}"));
    for (int i = 0; i < 2000 && !holding.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holding.load());
    host.ClearEvents();

    std::vector<double> expected;
    std::vector<uint32_t> expectedDevice;
    for (int k = 0; k < 40; ++k) {
        const int x = 100 + k;
        const std::string hand = k % 2 ? "\"hand\":\"left\"," : "";
        std::string datagram = "{" + hand + "\"pos\":[" + std::to_string(x) + ",1,1]}";
        if (k == 10)
            datagram += std::string(2048 - datagram.size(), ' ');  // one byte too many: dropped
        else if (k == 20)
            datagram.clear();  // ignored
        else if (k == 30)
            datagram += std::string(2047 - datagram.size(), ' ');  // the largest kept
        ASSERT_TRUE(sender.SendTo(kPort, datagram));
        if (k != 10 && k != 20) {
            expected.push_back(x);
            expectedDevice.push_back(kIndex[k % 2]);
        }
    }
    release.store(true);
    EXPECT_TRUE(host.WaitFor(
        [&](const std::vector<Event> &events) {
            // The host's lock is held here: count by hand, not through the host.
            size_t poses = 0;
            for (const Event &e : events)
                poses += e.kind == Event::kPoseUpdated;
            return poses >= expected.size() && events.back().kind == Event::kBooleanUpdated;
        },
        std::chrono::milliseconds(5000)));
    driver.Stop();
    host.SetObserver(nullptr);

    std::vector<double> applied;
    std::vector<uint32_t> devices;
    for (const Event &e : host.Events(Event::kPoseUpdated)) {
        applied.push_back(e.pose.vecPosition[0]);
        devices.push_back(e.deviceIndex);
    }
    EXPECT_EQ(applied, expected);
    EXPECT_EQ(devices, expectedDevice);
    // Each with its thirteen values, none lost or repeated; the held one's
    // thirteen came after the records were cleared.
    EXPECT_EQ(host.Events().size(), 13 + expected.size() * 14);
}

}  // namespace
