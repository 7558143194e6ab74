// End to end: the built driver library loaded as the runtime loads it, fed
// real datagrams over loopback UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log_paths.h"
#include "net.h"
#include "phone_packet_keys.h"
#include "running_driver.h"
#include "sim_host.h"
#include "test_support.h"

#if defined(__linux__)
#include <dirent.h>
#endif

using net::UdpSocket;
using simhost::Event;
using testing_support::DescribeUpdates;

namespace {

// Exercises the whole path from a datagram to the host: a test loads the library, runs Init and a
// frame, activates controllers and sends JSON to the driver's port. The driver's listener thread
// decodes it and calls the simulated host, which stores events that the test has to wait for,
// since they arrive on another thread. Where the right controller is active, a marker sent last
// can show that the datagrams before it have been dealt with, even if they left no event. The
// tests share one fixed port, so they cannot run side by side.
const uint16_t kPort = phone_keys::kPort;
const char kExample[] =
    "{\"hand\":\"left\",\"trigger\":0.8,\"grip\":0.1,\"system\":false,\"stickX\":0.0,\"stickY\":0.0,"
    "\"pos\":[0.1,0.0,-0.3],\"quat\":[0,0,0,1]}";

// New lines of the driver's debug log, wherever the library writes it.
class DriverLogTail {
public:
    // Notes how long each file is now, so the tail has to be constructed before the driver starts;
    // Lines() then returns what was added later.
    DriverLogTail() {
        for (const char *path : {log_paths::kSystem, log_paths::kLocal})
            m_files.emplace_back(path, testing_support::FileSize(path));
    }
    std::vector<std::string> Lines() const {
        std::vector<std::string> out;
        for (const auto &f : m_files) {
            std::vector<std::string> lines = testing_support::ReadLines(f.first, f.second);
            out.insert(out.end(), lines.begin(), lines.end());
        }
        return out;
    }

private:
    std::vector<std::pair<std::string, size_t>> m_files;
};

size_t InputUpdates(const std::vector<Event> &events) {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [](const Event &e) {
        return e.kind == Event::kBooleanUpdated || e.kind == Event::kScalarUpdated;
    }));
}

size_t Poses(const std::vector<Event> &events) {
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [](const Event &e) { return e.kind == Event::kPoseUpdated; }));
}

#if defined(__linux__)
// The count takes in "." and ".." and, for the descriptor folder, the handle that opendir itself
// holds. These are the same on every call, so two counts can be compared but a single one means
// little.
int CountEntries(const char *dir) {
    int n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}
#endif

// SetUp just loads the library; each test chooses when Init runs and which hands are active. The
// host is declared before the driver that refers to it, so it is destroyed after it.
class LoadedDriver : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(driver.Load(ZOLVIK_DRIVER_PATH, &error)) << error;
        provider = driver.Provider();
        ASSERT_NE(provider, nullptr);
    }
    void TearDown() override { driver.Unload(); }
    // Init, the registration frame, and activation of the chosen hands.
    void Start(bool right = true, bool left = true) {
        InitAndWaitForListener();
        // Registration happens in the frame, and DeviceOf can find the controllers by serial
        // number after that.
        provider->RunFrame();
        if (right)
            rightIndex = 1, host.Activate(host.DeviceOf("Zolvik_Right"), rightIndex);
        if (left)
            leftIndex = 2, host.Activate(host.DeviceOf("Zolvik_Left"), leftIndex);
        host.ClearEvents();
    }
    // The listener binds on its own thread: datagrams sent before that are lost.
    void InitAndWaitForListener() {
        ASSERT_EQ(driver.Init(), vr::VRInitError_None);
        driver.WaitForListener();
    }
    void Stop() { driver.Stop(); }
    // Sends a right-hand marker and waits until it has been applied: every
    // datagram sent before it has been handled by then.
    std::vector<Event> SendMarkerAndWait() {
        const size_t before = host.Events().size();
        EXPECT_TRUE(sender.SendTo(kPort, "{\"trigger\":0.125,\"pos\":[0.5,0.75,0.25]}"));
        EXPECT_TRUE(host.WaitFor([&](const std::vector<Event> &events) {
            return !events.empty() && events.size() >= before + 14 && events.back().kind == Event::kBooleanUpdated &&
                   events[events.size() - 14].kind == Event::kPoseUpdated &&
                   events[events.size() - 14].pose.vecPosition[0] == 0.5;
        }));
        std::vector<Event> events = host.Events();
        events.resize(events.size() - 14);
        return events;
    }

    simhost::SimHost host;
    simhost::RunningDriver driver{host};
    vr::IServerTrackedDeviceProvider *provider = nullptr;
    uint32_t rightIndex = 0, leftIndex = 0;
    UdpSocket sender;
};

TEST_F(LoadedDriver, OneDatagramFromPhoneToPose) {
    DriverLogTail log;
    Start();
    ASSERT_TRUE(sender.SendTo(kPort, kExample));
    // The pose is sent before the inputs, so 13 inputs mean that all 14 events are there.
    ASSERT_TRUE(host.WaitFor([](const std::vector<Event> &e) { return InputUpdates(e) >= 13; }));
    const std::vector<Event> events = host.Events();
    ASSERT_EQ(events.size(), 14u);
    ASSERT_EQ(events[0].kind, Event::kPoseUpdated);
    const vr::DriverPose_t &pose = events[0].pose;
    EXPECT_EQ(events[0].deviceIndex, leftIndex);
    EXPECT_EQ(events[0].poseSize, 280u);
    EXPECT_EQ(pose.vecPosition[0], static_cast<double>(0.1f));
    EXPECT_EQ(pose.vecPosition[1], static_cast<double>(0.0f + 1.15f));
    EXPECT_EQ(pose.vecPosition[2], static_cast<double>(-0.3f));
    EXPECT_EQ(pose.qRotation.w, 1.0);
    EXPECT_EQ(pose.qRotation.x, 0.0);
    EXPECT_NE(events[0].thread, std::this_thread::get_id());  // the listener's own thread
    EXPECT_EQ(DescribeUpdates(host, events), testing_support::RestingStickUpdates());
    // Every update went to a left-hand component.
    for (size_t i = 1; i < events.size(); ++i)
        EXPECT_EQ(host.PathOf(events[i].handle).empty(), false);

    // A frame publishes both controllers again, right then left: the right one still at its
    // default, the left one byte for byte as the datagram left it.
    host.ClearEvents();
    provider->RunFrame();
    const std::vector<Event> frame = host.Events(Event::kPoseUpdated);
    ASSERT_EQ(frame.size(), 2u);
    EXPECT_EQ(frame[0].deviceIndex, rightIndex);
    EXPECT_EQ(frame[0].pose.vecPosition[0], 0.2);
    EXPECT_EQ(frame[1].deviceIndex, leftIndex);
    EXPECT_EQ(std::memcmp(&frame[1].pose, &pose, sizeof(pose)), 0);

    Stop();
    const std::vector<std::string> lines = log.Lines();
    // An exact match, so the log holds no line per datagram either.
    const std::vector<std::string> expected = {"=== Zolvik Driver Init() called ===",
                                               "UDP listener thread started on port 9999",
                                               "RunFrame: TrackedDeviceAdded Right=1, Left=1",
                                               "CPhoneControllerDriver::Activate called for Right (id: 1)",
                                               "CPhoneControllerDriver::Activate called for Left (id: 2)",
                                               "Zolvik Driver Cleanup() called"};
    EXPECT_EQ(lines, expected);
}

TEST_F(LoadedDriver, DatagramSizesAndEmptyDatagrams) {
    Start();
    // Exactly 2,047 bytes is the largest datagram read whole.
    std::string fits = "{\"hand\":\"left\",\"trigger\":0.25,\"pad\":\"";
    // The text so far has 37 characters and the closing quote and brace take 2, so 2047 - 37 - 2 =
    // 2008 letters fill it up.
    fits += std::string(2047 - fits.size() - 2, 'x') + "\"}";
    ASSERT_EQ(fits.size(), 2047u);
    ASSERT_TRUE(sender.SendTo(kPort, fits));
    std::vector<Event> before = SendMarkerAndWait();
    ASSERT_EQ(before.size(), 14u);
    EXPECT_EQ(before[0].deviceIndex, leftIndex);
    EXPECT_EQ(DescribeUpdates(host, before)[0], "/input/trigger/value=0.25");

    host.ClearEvents();
    std::string tooLong = fits;
    // One more letter inside the string keeps the JSON valid, so the size is the sole reason for
    // dropping it.
    tooLong.insert(tooLong.size() - 2, "x");
    ASSERT_EQ(tooLong.size(), 2048u);
    ASSERT_TRUE(sender.SendTo(kPort, tooLong));
    ASSERT_TRUE(sender.SendTo(kPort, std::string(60000, '{')));
    ASSERT_TRUE(sender.SendTo(kPort, ""));
    EXPECT_TRUE(SendMarkerAndWait().empty());  // dropped whole, and the listener went on
}

TEST_F(LoadedDriver, EachHandMovesOnlyItsOwnController) {
    Start(true, false);
    ASSERT_TRUE(sender.SendTo(kPort, kExample));  // left is not activated
    EXPECT_TRUE(SendMarkerAndWait().empty());

    host.Activate(host.DeviceOf("Zolvik_Left"), 2);
    host.ClearEvents();
    ASSERT_TRUE(sender.SendTo(kPort, kExample));
    ASSERT_TRUE(sender.SendTo(kPort, "{\"hand\":\"right\",\"pos\":[0.3,1.0,-0.5]}"));
    // Two packets make two poses and 2 x 13 = 26 inputs.
    ASSERT_TRUE(host.WaitFor([](const std::vector<Event> &e) { return Poses(e) >= 2 && InputUpdates(e) >= 26; }));
    const std::vector<Event> poses = host.Events(Event::kPoseUpdated);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[0].deviceIndex, 2u);
    EXPECT_EQ(poses[0].pose.vecPosition[0], static_cast<double>(0.1f));
    EXPECT_EQ(poses[1].deviceIndex, 1u);
    EXPECT_EQ(poses[1].pose.vecPosition[0], static_cast<double>(0.3f));
    EXPECT_EQ(poses[1].pose.vecPosition[1], 1.0);
}

TEST_F(LoadedDriver, PacketsBeforeActivationLeaveNoTrace) {
    Start(false, false);
    ASSERT_TRUE(sender.SendTo(kPort, "{\"hand\":\"left\",\"system\":true,\"pos\":[0.9,0.9,0.9]}"));
    ASSERT_TRUE(sender.SendTo(kPort, "{\"system\":true,\"pos\":[0.9,0.9,0.9]}"));
    // Nothing to wait for: give the listener ample time, then activate.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(host.Events().empty());
    host.Activate(host.DeviceOf("Zolvik_Left"), 2);
    const std::vector<Event> poses = host.Events(Event::kPoseUpdated);
    // The one pose comes from the activation itself; -0.2 rather than 0.9 shows that nothing of
    // the early packets was stored.
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].pose.vecPosition[0], -0.2);
    EXPECT_EQ(InputUpdates(host.Events()), 0u);
}

TEST_F(LoadedDriver, PortAlreadyTakenLeavesTheDriverRunningWithoutInput) {
    UdpSocket squatter;
    // Bound before Start, so that the driver's own bind is the one that fails.
    ASSERT_TRUE(squatter.Bind(kPort));
    DriverLogTail log;
    Start();
    ASSERT_TRUE(sender.SendTo(kPort, kExample));
    char buffer[4096];
    int n = 0;
    while (n == 0)  // skip the empty probes that looked for a listener
        n = squatter.Receive(buffer, sizeof(buffer), 2000);
    EXPECT_EQ(n, static_cast<int>(sizeof(kExample) - 1));  // the other program got it
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(host.Events().empty());
    Stop();
    // The start line as ever, then why the listener never receives.
#if defined(_WIN32)
    const int inUse = 10048;  // WSAEADDRINUSE
#else
    const int inUse = EADDRINUSE;
#endif
    const std::string failed =
        "UDP listener could not bind port 9999 (error " + std::to_string(inUse) + "): another program may be using it";
    const std::vector<std::string> lines = log.Lines();
    const auto started = std::find(lines.begin(), lines.end(), "UDP listener thread started on port 9999");
    ASSERT_NE(started, lines.end());
    // Searching from the start line onwards proves the order: the failure is logged after it,
    // though another thread writes it.
    EXPECT_NE(std::find(started, lines.end(), failed), lines.end());
}

TEST_F(LoadedDriver, StopEndsTheBlockedListenerAndFreesThePort) {
    Start();
    double worstMs = 0;
    for (int i = 0; i < 5; ++i) {
        if (i > 0)
            InitAndWaitForListener();
        // Wait until the listener is receiving, so the stop finds it blocked.
        ASSERT_TRUE(sender.SendTo(kPort, "{}"));
        // The controllers stay active over a Cleanup and a new Init, so "{}" moves the right one
        // again without another Activate.
        ASSERT_TRUE(host.WaitFor([](const std::vector<Event> &e) { return Poses(e) >= 1; }));
        host.ClearEvents();
        const auto t0 = std::chrono::steady_clock::now();
        Stop();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        worstMs = std::max(worstMs, ms);
        // Stop has to return with the socket already closed, not just with the thread told to end.
        EXPECT_TRUE(net::UdpPortFree(kPort));
    }
    RecordProperty("worst_stop_ms", std::to_string(worstMs));
    std::printf("worst stop: %.3f ms\n", worstMs);
}

#if defined(__linux__)
TEST_F(LoadedDriver, RepeatedInitAndCleanupLeakNothing) {
    // One full run first, so that anything set up once and kept is already in the counts.
    Start();
    Stop();
    const int fds = CountEntries("/proc/self/fd");
    const int tasks = CountEntries("/proc/self/task");
    // Cleanup follows Init at once, without waiting for the listener, so the stop can meet it at
    // any stage, even before its socket exists.
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(provider->Init(host.Context()), vr::VRInitError_None);
        provider->Cleanup();
    }
    EXPECT_EQ(CountEntries("/proc/self/fd"), fds);
    EXPECT_EQ(CountEntries("/proc/self/task"), tasks);
    EXPECT_TRUE(net::UdpPortFree(kPort));
}
#endif

TEST_F(LoadedDriver, UnloadAfterCleanupThenLoadAgain) {
    Start();
    ASSERT_TRUE(sender.SendTo(kPort, kExample));
    ASSERT_TRUE(host.WaitFor([](const std::vector<Event> &e) { return InputUpdates(e) >= 13; }));
    driver.Unload();

    std::string error;
    ASSERT_TRUE(driver.Load(ZOLVIK_DRIVER_PATH, &error)) << error;
    // The old pointer led into the library just unloaded.
    provider = driver.Provider();
    simhost::SimHost fresh;
    ASSERT_EQ(driver.Init(fresh.Context()), vr::VRInitError_None);
    provider->RunFrame();
    EXPECT_EQ(fresh.Count(Event::kDeviceAdded), 2u);  // a fresh library registers again
}

// The host process shares the network stack; a stop must not shut down what
// this driver did not start, even after a failed Init or a second Cleanup.
TEST_F(LoadedDriver, CleanupLeavesTheProcessNetworkingAlone) {
    UdpSocket mine;
    ASSERT_TRUE(mine.Bind(19997));
    simhost::SimHost refusing;
    refusing.Withhold("IVRSettings_003");
    ASSERT_EQ(provider->Init(refusing.Context()), vr::VRInitError_Init_InterfaceNotFound);
    // The driver gives back network use that it took itself, and once at most. On Windows the
    // count is shared by the whole process, so one extra release could disable the sockets used
    // here.
    provider->Cleanup();
    provider->Cleanup();
    Start();
    Stop();
    provider->Cleanup();
    UdpSocket other;
    ASSERT_TRUE(other.SendTo(19997, "ping"));
    char buffer[16];
    EXPECT_EQ(mine.Receive(buffer, sizeof(buffer), 1000), 4);
}

// Keep this last: it leaves the library pinned in the test process.
TEST_F(LoadedDriver, ListenerStuckInAHostCallOutlivesTheStopSafely) {
    Start();
    const std::thread::id frameThread = std::this_thread::get_id();
    std::atomic<bool> stuck{false}, released{false};
    std::atomic<int> afterRelease{0};
    host.SetObserver([&](const Event &e) {
        // Leaves just the listener's calls, because the frame thread's own events must not be
        // counted.
        if (e.thread == frameThread)
            return;
        // The exchange lets just the first pose block. It sleeps 1500 ms against the stop's wait
        // of 1000 ms, so Stop returns while the listener is still in here.
        if (e.kind == Event::kPoseUpdated && !stuck.exchange(true)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // beyond the stop's wait
            released = true;
        } else if (released) {
            ++afterRelease;
        }
    });
    ASSERT_TRUE(sender.SendTo(kPort, kExample));
    for (int i = 0; i < 200 && !stuck; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(stuck.load());

    Stop();  // gives up waiting while the host call is still stuck
    EXPECT_FALSE(released.load());
    driver.Unload();  // the driver pinned itself: its code stays mapped

    // Polls for up to three seconds until the 13 inputs that follow the pose have come through.
    for (int i = 0; i < 300 && afterRelease < 13; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(afterRelease.load(), 13);  // the rest of the packet still reached the host
    // Gives the listener time to leave the observer, which refers to locals of this test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    host.SetObserver(nullptr);
}

}  // namespace
