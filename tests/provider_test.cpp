// The exported factory, the device provider and the debug log, in-process.
#include <cstring>
#include <fstream>

#include "driver_main.h"
#include "test_support.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

using simhost::Event;
using testing_support::HostTest;
using testing_support::LogCapture;

namespace {

// The name has to match to the letter. An older version suffix, lower case, an empty name and null
// each give a null result and the interface-not-found code.
TEST(Factory, AnswersOnlyTheProviderInterface) {
    LogCapture log;
    struct Case {
        const char *name;
        bool provider;
        // The name as the log shows it, with "null" standing for a null pointer. It also labels
        // the row, because name itself can be null.
        const char *logged;
    };
    const Case cases[] = {
        {"IServerTrackedDeviceProvider_004", true, "IServerTrackedDeviceProvider_004"},
        {"IVRWatchdogProvider_001", false, "IVRWatchdogProvider_001"},
        {"IServerTrackedDeviceProvider_003", false, "IServerTrackedDeviceProvider_003"},
        {"iservertrackeddeviceprovider_004", false, "iservertrackeddeviceprovider_004"},
        {"", false, ""},
        {nullptr, false, "null"},
    };
    void *provider = nullptr;
    std::vector<std::string> expectedLines;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged);
        // Starts at a value that neither expected code has, so a call that never writes the code
        // fails the check.
        int rc = -1;
        void *result = HmdDriverFactory(c.name, &rc);
        EXPECT_EQ(result != nullptr, c.provider);
        EXPECT_EQ(rc, c.provider ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound);
        if (c.provider)
            provider = result;
        // Without a return-code pointer the answer is the same.
        EXPECT_EQ(HmdDriverFactory(c.name, nullptr), result);
        // The line is expected twice because each row calls the factory twice, once with a
        // return-code pointer and once without.
        expectedLines.push_back(std::string("HmdDriverFactory called with interface: ") + c.logged);
        expectedLines.push_back(expectedLines.back());
    }
    // Compared before the last call below, which logs a line of its own.
    EXPECT_EQ(log.Lines(), expectedLines);
    // Asking again gives the same provider object, not a new one.
    EXPECT_EQ(HmdDriverFactory("IServerTrackedDeviceProvider_004", nullptr), provider);
}

// Gives each test a driver of its own that hasn't been initialised, so a test calls Init itself
// when it needs the host interfaces or the listener.
class ProviderTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        vr::CleanupDriverContext();  // Init sets it up itself
    }
    void TearDown() override {
        // A test may end, or fail an ASSERT, with the listener still running. It is stopped here,
        // before the base class takes down what it set up.
        if (driver.m_running)
            driver.Cleanup();
        HostTest::TearDown();
    }
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const Event &e : host.Events(Event::kInterfaceRequest))
            out.push_back(e.text + (e.answer ? "" : " (refused)"));
        return out;
    }

    CServerDriver driver;
};

TEST_F(ProviderTest, InitFailsWhenAHostInterfaceIsMissing) {
    // The requests are listed in the order Init makes them, with the refused one marked.
    struct Case {
        const char *withheld;
        vr::EVRInitError expected;
        std::vector<std::string> requests;
    };
    const std::string h = "IVRServerDriverHost_006", s = "IVRSettings_003", p = "IVRProperties_001",
                      l = "IVRDriverLog_001", m = "IVRDriverManager_001", r = "IVRResources_001";
    // Init asks in a fixed order and stops at the first refusal that counts. With the log
    // withheld, for example, it asks for host, settings and properties, is refused the log, and
    // never gets to the manager or the resources.
    const Case cases[] = {
        {"IVRServerDriverHost_006", vr::VRInitError_Init_InterfaceNotFound, {h + " (refused)"}},
        {"IVRSettings_003", vr::VRInitError_Init_InterfaceNotFound, {h, s + " (refused)"}},
        {"IVRDriverLog_001", vr::VRInitError_Init_InterfaceNotFound, {h, s, p, l + " (refused)"}},
        {"IVRDriverManager_001", vr::VRInitError_Init_InterfaceNotFound, {h, s, p, l, m + " (refused)"}},
        {"IVRResources_001", vr::VRInitError_Init_InterfaceNotFound, {h, s, p, l, m, r + " (refused)"}},
        // The properties helper never fails the set-up; input is fetched later.
        {"IVRProperties_001", vr::VRInitError_None, {h, s, p + " (refused)", l, m, r}},
        {"IVRDriverInput_004", vr::VRInitError_None, {h, s, p, l, m, r}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.withheld);
        // Host, driver and log capture are new for each row, so neither a withheld interface nor
        // recorded events or lines carry over to the next.
        simhost::SimHost fresh;
        fresh.Withhold(c.withheld);
        CServerDriver d;
        LogCapture capture;
        EXPECT_EQ(d.Init(fresh.Context()), c.expected);
        std::vector<std::string> requests;
        for (const Event &e : fresh.Events(Event::kInterfaceRequest))
            requests.push_back(e.text + (e.answer ? "" : " (refused)"));
        EXPECT_EQ(requests, c.requests);
        if (c.expected == vr::VRInitError_None) {
            EXPECT_TRUE(d.m_running);
            // Read before Cleanup, which would add its own line to the log.
            EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"=== Zolvik Driver Init() called ===",
                                                                 "UDP listener thread started on port 9999"}));
            d.Cleanup();
        } else {
            // A failed Init leaves nothing to stop: no thread was created, and the log ends after
            // its opening line.
            EXPECT_FALSE(d.m_running);
            EXPECT_EQ(d.m_listenerThread, nullptr);
            EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"=== Zolvik Driver Init() called ==="}));
        }
        // The context is global to the process while fresh ends with this pass, so it is cleared
        // before the next row's Init sets it up with another host.
        vr::CleanupDriverContext();
    }
}

TEST_F(ProviderTest, InterfaceVersionsAndStandby) {
    const char *const *versions = driver.GetInterfaceVersions();
    // The list of the header built with: the official 2.12.1 one names the
    // IPC client _001, ours _003 as later 2.12.x releases do.
#if defined(ZOLVIK_OWN_OPENVR_DECLARATIONS)
    const char *ipcClient = "IVRIPCResourceManagerClient_003";
#else
    const char *ipcClient = "IVRIPCResourceManagerClient_001";
#endif
    const std::vector<std::string> expected = {"IVRSettings_003",
                                               "ITrackedDeviceServerDriver_005",
                                               "IVRDisplayComponent_003",
                                               "IVRDriverDirectModeComponent_009",
                                               "IVRCameraComponent_003",
                                               "IServerTrackedDeviceProvider_004",
                                               "IVRWatchdogProvider_001",
                                               "IVRVirtualDisplay_002",
                                               "IVRDriverManager_001",
                                               "IVRResources_001",
                                               "IVRCompositorPluginProvider_001",
                                               ipcClient};
    std::vector<std::string> actual;
    // The list ends with a null pointer, so it is walked without a count. The comparison that
    // follows also fixes the order of the names.
    for (; *versions; ++versions)
        actual.push_back(*versions);
    EXPECT_EQ(actual, expected);
    EXPECT_FALSE(driver.ShouldBlockStandbyMode());
    driver.EnterStandby();
    driver.LeaveStandby();
    // Init hasn't run in this test, so the version list and the standby calls have to work without
    // it, and none of them may reach the host.
    EXPECT_TRUE(host.Events().empty());
}

TEST_F(ProviderTest, FirstFrameRegistersBothControllersOnce) {
    ASSERT_EQ(driver.Init(host.Context()), vr::VRInitError_None);
    // Drops the interface requests made by Init, leaving only what the frames do.
    host.ClearEvents();
    driver.RunFrame();
    const std::vector<Event> added = host.Events(Event::kDeviceAdded);
    // Fatal on purpose, as the lines below index both entries.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0].text, "Zolvik_Right");
    EXPECT_EQ(added[0].deviceClass, vr::TrackedDeviceClass_Controller);
    // Cast to the interface type because a base class pointer can differ from the address of the
    // whole object.
    EXPECT_EQ(added[0].device, static_cast<vr::ITrackedDeviceServerDriver *>(&driver.m_rightController));
    EXPECT_EQ(added[1].text, "Zolvik_Left");
    EXPECT_EQ(added[1].device, static_cast<vr::ITrackedDeviceServerDriver *>(&driver.m_leftController));
    EXPECT_EQ(host.Count(Event::kPoseUpdated), 0u);  // nothing activated yet
    driver.RunFrame();
    // The events weren't cleared between the frames, so a total that is still 2 means the second
    // frame registered nothing.
    EXPECT_EQ(host.Count(Event::kDeviceAdded), 2u);
    EXPECT_EQ(log.Lines().back(), "RunFrame: TrackedDeviceAdded Right=1, Left=1");
}

TEST_F(ProviderTest, RefusedRegistrationIsLoggedAndNotRetried) {
    // The host now turns down every device it is offered.
    host.SetAddedAnswer(false);
    ASSERT_EQ(driver.Init(host.Context()), vr::VRInitError_None);
    driver.RunFrame();
    driver.RunFrame();
    // One attempt for each controller over two frames: a refusal uses up the attempt just as a
    // success does, and the log shows it as 0.
    EXPECT_EQ(host.Count(Event::kDeviceAdded), 2u);
    EXPECT_EQ(log.Lines().back(), "RunFrame: TrackedDeviceAdded Right=0, Left=0");
}

TEST_F(ProviderTest, FramesRepublishOnlyActivatedControllers) {
    ASSERT_EQ(driver.Init(host.Context()), vr::VRInitError_None);
    driver.RunFrame();
    // Registration alone doesn't start the poses. The right controller is registered as well but
    // not activated, so only index 4 may appear in the next frame.
    host.Activate(&driver.m_leftController, 4);
    host.ClearEvents();
    driver.RunFrame();
    std::vector<Event> poses = host.Events(Event::kPoseUpdated);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].deviceIndex, 4u);
    EXPECT_EQ(poses[0].poseSize, 280u);
    // No datagram is sent in this test, so this is the x position the left controller starts with.
    EXPECT_EQ(poses[0].pose.vecPosition[0], -0.2);

    // The right controller is activated second but published first, so the order of the poses
    // doesn't follow the order of activation.
    host.Activate(&driver.m_rightController, 3);
    host.ClearEvents();
    driver.RunFrame();
    poses = host.Events(Event::kPoseUpdated);
    ASSERT_EQ(poses.size(), 2u);
    EXPECT_EQ(poses[0].deviceIndex, 3u);  // right first
    EXPECT_EQ(poses[1].deviceIndex, 4u);

    // Deactivating one controller ends its poses from the next frame on and leaves the other one's
    // running.
    driver.m_rightController.Deactivate();
    host.ClearEvents();
    driver.RunFrame();
    poses = host.Events(Event::kPoseUpdated);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].deviceIndex, 4u);
}

TEST_F(ProviderTest, InitAndCleanupLogAndStopTheListener) {
    ASSERT_EQ(driver.Init(host.Context()), vr::VRInitError_None);
    EXPECT_TRUE(driver.m_running);
    driver.RunFrame();
    driver.Cleanup();
    EXPECT_FALSE(driver.m_running);
    // Once Cleanup returns, the thread pointer and the socket are back at their empty values, and
    // the same driver object can go through Init again, as it does below.
    EXPECT_EQ(driver.m_listenerThread, nullptr);
    EXPECT_EQ(driver.m_socket.load(), platform::kInvalidSocket);
    // Compares the whole log, so a missing, extra or reordered line fails.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "=== Zolvik Driver Init() called ===", "UDP listener thread started on port 9999",
                               "RunFrame: TrackedDeviceAdded Right=1, Left=1", "Zolvik Driver Cleanup() called"}));
    // The devices stay registered across a second Init.
    ASSERT_EQ(driver.Init(host.Context()), vr::VRInitError_None);
    // Without this the two registrations from the first run would be counted too. The driver is
    // left running here, and TearDown cleans it up.
    host.ClearEvents();
    driver.RunFrame();
    EXPECT_EQ(host.Count(Event::kDeviceAdded), 0u);
}

#if !defined(_WIN32)
// The log file is chosen anew for each line: the preferred path when it can be opened, otherwise a
// file in the working directory. The test makes the preferred folder appear between two calls to
// show the switch.
TEST(DebugLog, FallsBackToTheWorkingDirectoryAndBack) {
    const std::string dir = testing_support::MakeTempDir();
    const std::string first = dir + "/root/" + log_paths::kLocal;  // its folder does not exist yet
    // The path points into first, which stays alive until the setting is reset to null below.
    platform::SetFirstLogPathForTesting(first.c_str());
    char cwd[4096];
    // The working directory belongs to the whole process, so it is remembered here and restored
    // once the lines are written.
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);

    LogToFile("=== Zolvik Driver Init() called ===");
    // Checks that arguments are formatted as by printf, with a string, a negative and an unsigned
    // number.
    LogToFile("%s and %d and %u", "text", -5, 7u);
    // From here on the preferred path can be opened, so the next line goes there and no longer to
    // the fallback.
    ASSERT_EQ(::mkdir((dir + "/root").c_str(), 0700), 0);
    // The text is treated as a format even without arguments, so the doubled percent sign comes
    // out as one.
    LogToFile("100%% now here");

    ASSERT_EQ(chdir(cwd), 0);
    platform::SetFirstLogPathForTesting(nullptr);
    // Holds only the two lines written before the folder existed. Each line goes to one file, so
    // nothing is copied over afterwards.
    EXPECT_EQ(testing_support::ReadLines(dir + "/zolvik_debug.log"),
              (std::vector<std::string>{"=== Zolvik Driver Init() called ===", "text and -5 and 7"}));
    EXPECT_EQ(testing_support::ReadLines(first), (std::vector<std::string>{"100% now here"}));
}
#endif

}  // namespace
