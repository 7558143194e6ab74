// The controller device: activation, defaults, the mapping of phone input and
// the system-button pulse.
#include <cmath>
#include <cstring>
#include <thread>

#include "controller_device.h"
#include "test_support.h"

using simhost::Event;
using testing_support::DescribeUpdates;
using testing_support::FakeClock;
using testing_support::HostTest;

namespace {

// Drives a controller object directly, with no socket or listener thread, against a simulated host
// that records what it does as events. A typical test activates the controller, clears the events
// that activation produced, passes packets through Send and compares the new events or the pose
// from GetPose. Packets sent before activation are dropped, so that order matters. The
// system-button tests also set a fake clock by hand and call the frame methods themselves, because
// presses and releases depend on elapsed milliseconds.
const vr::HmdQuaternion_t kIdentity = {1, 0, 0, 0};

// The defaults describe a controller at rest, so a test sets just the fields it examines. The
// height of 1.0 is high enough to be stored unchanged; below 0.5 the controller adds an offset.
struct Packet {
    float x = 0.1f, y = 1.0f, z = -0.3f;
    vr::HmdQuaternion_t rotation = kIdentity;
    float trigger = 0;
    bool triggerClick = false;
    float grip = 0;
    bool menu = false, system = false;
    float stickX = 0, stickY = 0;
    bool stickClick = false;
};

// UpdateState runs on the calling thread, so its host events and stored pose can be checked as
// soon as this returns, with no waiting.
void Send(CPhoneControllerDriver &c, const Packet &p) {
    c.UpdateState(p.x, p.y, p.z, p.rotation, p.trigger, p.triggerClick, p.grip, p.menu, p.system, p.stickX, p.stickY,
                  p.stickClick);
}

Packet SystemPacket(bool pressed) {
    Packet p;
    p.system = pressed;
    return p;
}

class ControllerTest : public HostTest {
protected:
    // System-click sends and frame releases, as "true"/"false".
    std::vector<std::string> SystemClicks() {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match nowhere but at the start, which makes this
        // a prefix test. Cutting the 20 characters of the prefix turns "/input/system/click=true"
        // into "true".
        for (const std::string &u : DescribeUpdates(host))
            if (u.rfind("/input/system/click=", 0) == 0)
                out.push_back(u.substr(std::strlen("/input/system/click=")));
        return out;
    }
};

TEST_F(ControllerTest, ActivateSetsPropertiesInOrder) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right" : "left");
        host.ClearEvents();
        CPhoneControllerDriver c(right);
        ASSERT_EQ(c.Activate(3), vr::VRInitError_None);

        struct Expected {
            vr::ETrackedDeviceProperty prop;
            vr::PropertyTypeTag_t tag;
            std::string text;
            int32_t number;
        };
        // The order is part of the expectation, since the writes are compared index by index. The
        // role hint follows OpenVR's numbering, 1 for the left hand and 2 for the right.
        const std::vector<Expected> expected = {
            {vr::Prop_TrackingSystemName_String, vr::k_unStringPropertyTag, "zolvik", 0},
            {vr::Prop_ModelNumber_String, vr::k_unStringPropertyTag, "Zolvik Controller", 0},
            {vr::Prop_SerialNumber_String, vr::k_unStringPropertyTag, right ? "Zolvik_Right" : "Zolvik_Left", 0},
            {vr::Prop_RenderModelName_String, vr::k_unStringPropertyTag, "vr_controller_vive_1_5", 0},
            {vr::Prop_ManufacturerName_String, vr::k_unStringPropertyTag, "Zolvik", 0},
            {vr::Prop_ControllerType_String, vr::k_unStringPropertyTag, "vive_controller", 0},
            {vr::Prop_ControllerRoleHint_Int32, vr::k_unInt32PropertyTag, "", right ? 2 : 1},
            {vr::Prop_DeviceIsWireless_Bool, vr::k_unBoolPropertyTag, "", 1},
            {vr::Prop_DeviceCanPowerOff_Bool, vr::k_unBoolPropertyTag, "", 0},
            {vr::Prop_DeviceIsCharging_Bool, vr::k_unBoolPropertyTag, "", 0},
            {vr::Prop_DeviceProvidesBatteryStatus_Bool, vr::k_unBoolPropertyTag, "", 0},
            {vr::Prop_InputProfilePath_String, vr::k_unStringPropertyTag,
             "{zolvik_controller}/input/controller_profile.json", 0},
        };
        const std::vector<Event> props = host.Events(Event::kPropertyWritten);
        ASSERT_EQ(props.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(props[i].container, host.ContainerOf(3));
            EXPECT_EQ(props[i].prop, expected[i].prop);
            EXPECT_EQ(props[i].tag, expected[i].tag);
            if (expected[i].tag == vr::k_unStringPropertyTag) {
                EXPECT_EQ(props[i].text, expected[i].text);
                // A string's size includes its terminating zero: "zolvik" is written with 7.
                EXPECT_EQ(props[i].bufferSize, expected[i].text.size() + 1);
            } else if (expected[i].tag == vr::k_unInt32PropertyTag) {
                EXPECT_EQ(props[i].int32Value, expected[i].number);
                EXPECT_EQ(props[i].bufferSize, 4u);
            } else {
                EXPECT_EQ(props[i].boolValue, expected[i].number != 0);
                EXPECT_EQ(props[i].bufferSize, 1u);
            }
        }
    }
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"CPhoneControllerDriver::Activate called for Right (id: 3)",
                                                     "CPhoneControllerDriver::Activate called for Left (id: 3)"}));
}

TEST_F(ControllerTest, ActivateCreatesFourteenComponentsThenPublishesDefaultPose) {
    CPhoneControllerDriver c(true);
    c.Activate(1);
    const std::vector<Event> events = host.Events();
    struct Expected {
        const char *path;
        bool scalar;
        vr::EVRScalarUnits units;
    };
    const Expected expected[] = {
        {"/input/trigger/value", true, vr::VRScalarUnits_NormalizedOneSided},
        {"/input/trigger/click", false, {}},
        {"/input/grip/value", true, vr::VRScalarUnits_NormalizedOneSided},
        {"/input/grip/click", false, {}},
        {"/input/application_menu/click", false, {}},
        {"/input/system/click", false, {}},
        {"/input/trackpad/x", true, vr::VRScalarUnits_NormalizedTwoSided},
        {"/input/trackpad/y", true, vr::VRScalarUnits_NormalizedTwoSided},
        {"/input/trackpad/click", false, {}},
        {"/input/trackpad/touch", false, {}},
        {"/input/joystick/x", true, vr::VRScalarUnits_NormalizedTwoSided},
        {"/input/joystick/y", true, vr::VRScalarUnits_NormalizedTwoSided},
        {"/input/joystick/click", false, {}},
        {"/input/joystick/touch", false, {}},
    };
    std::vector<Event> created;
    for (const Event &e : events)
        if (e.kind == Event::kComponentCreated)
            created.push_back(e);
    ASSERT_EQ(created.size(), 14u);
    for (size_t i = 0; i < created.size(); ++i) {
        SCOPED_TRACE(expected[i].path);
        EXPECT_EQ(created[i].text, expected[i].path);
        EXPECT_EQ(created[i].container, host.ContainerOf(1));
        EXPECT_EQ(created[i].scalar, expected[i].scalar);
        if (expected[i].scalar) {
            EXPECT_EQ(created[i].scalarType, vr::VRScalarType_Absolute);
            EXPECT_EQ(created[i].units, expected[i].units);
        }
    }
    ASSERT_EQ(events.back().kind, Event::kPoseUpdated);
    EXPECT_EQ(events.back().deviceIndex, 1u);
    // The pose holds 34 doubles (one time offset, three quaternions, seven vectors), a four-byte
    // result and four one-byte flags: 272 + 4 + 4 = 280 bytes.
    EXPECT_EQ(events.back().poseSize, 280u);
    const vr::DriverPose_t defaults = CPhoneControllerDriver(true).GetPose();
    // Those 280 bytes leave no padding, so a byte comparison is exact. The defaults come from a
    // second controller that was never activated, which shows that activation leaves the pose as
    // constructed.
    EXPECT_EQ(std::memcmp(&events.back().pose, &defaults, sizeof(defaults)), 0);
    EXPECT_EQ(host.Count(Event::kBooleanUpdated) + host.Count(Event::kScalarUpdated), 0u);
}

TEST_F(ControllerTest, DefaultPoseFieldByField) {
    for (bool right : {true, false}) {
        SCOPED_TRACE(right ? "right" : "left");
        CPhoneControllerDriver c(right);
        const vr::DriverPose_t p = c.GetPose();
        EXPECT_EQ(p.poseTimeOffset, 0.0);
        for (const vr::HmdQuaternion_t &q : {p.qWorldFromDriverRotation, p.qDriverFromHeadRotation, p.qRotation}) {
            EXPECT_EQ(q.w, 1.0);
            EXPECT_EQ(q.x, 0.0);
            EXPECT_EQ(q.y, 0.0);
            EXPECT_EQ(q.z, 0.0);
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p.vecWorldFromDriverTranslation[i], 0.0);
            EXPECT_EQ(p.vecDriverFromHeadTranslation[i], 0.0);
            EXPECT_EQ(p.vecVelocity[i], 0.0);
            EXPECT_EQ(p.vecAcceleration[i], 0.0);
            EXPECT_EQ(p.vecAngularVelocity[i], 0.0);
            EXPECT_EQ(p.vecAngularAcceleration[i], 0.0);
        }
        // These are double literals compared exactly, so the defaults must not pass through float:
        // 0.2f widened to double is not equal to 0.2.
        EXPECT_EQ(p.vecPosition[0], right ? 0.2 : -0.2);
        EXPECT_EQ(p.vecPosition[1], 1.15);
        EXPECT_EQ(p.vecPosition[2], -0.45);
        EXPECT_EQ(p.result, vr::TrackingResult_Running_OK);
        EXPECT_TRUE(p.poseIsValid);
        EXPECT_FALSE(p.willDriftInYaw);
        EXPECT_FALSE(p.shouldApplyHeadModel);
        EXPECT_TRUE(p.deviceIsConnected);
        // The invalid index marks a controller as not activated; Deactivate puts it back.
        EXPECT_EQ(c.DeviceIndex(), vr::k_unTrackedDeviceIndexInvalid);
    }
}

TEST_F(ControllerTest, MinorOperationsDoNothing) {
    CPhoneControllerDriver c(true);
    EXPECT_EQ(c.GetComponent("IVRDisplayComponent_003"), nullptr);
    EXPECT_EQ(c.GetComponent("anything"), nullptr);
    char response[8] = "keep";
    c.DebugRequest("status", response, sizeof(response));
    EXPECT_STREQ(response, "keep");
    c.EnterStandby();
    EXPECT_TRUE(host.Events().empty());
}

TEST_F(ControllerTest, PacketsBeforeActivationLeaveNoTrace) {
    CPhoneControllerDriver c(false);
    Packet p;
    // Far from the default x of -0.2, so that a position kept from this packet would show in the
    // activation pose below.
    p.x = 5;
    p.system = true;
    Send(c, p);
    EXPECT_TRUE(host.Events().empty());
    c.Activate(2);
    const std::vector<Event> poses = host.Events(Event::kPoseUpdated);
    ASSERT_EQ(poses.size(), 1u);
    EXPECT_EQ(poses[0].pose.vecPosition[0], -0.2);
    EXPECT_TRUE(SystemClicks().empty());
}

// Every threshold, strict and in single precision.
TEST_F(ControllerTest, InputMapping) {
    struct Case {
        const char *name;
        Packet packet;
        std::vector<std::string> expected;
    };
    auto with = [](auto change) {
        Packet p;
        change(p);
        return p;
    };
    // Above 0.3 the trigger is sent as a full 1 with a click, and so is a trigger click at value
    // 0; up to 0.3 the value passes unchanged. Grip keeps its value and clicks above 0.45. Touch
    // needs a stick axis beyond 0.05 in either direction, or a stick click. The float 0.3f is
    // about 0.300000012, so comparing it with the double 0.3 would report a click; the comparison
    // has to be float against float.
    const std::vector<Case> cases = {
        {"trigger 0.31",
         with([](Packet &p) { p.trigger = 0.31f; }),
         {"/input/trigger/value=1", "/input/trigger/click=true"}},
        {"trigger 0.3",
         with([](Packet &p) { p.trigger = 0.3f; }),
         {"/input/trigger/value=0.300000012", "/input/trigger/click=false"}},
        {"click with 0.0",
         with([](Packet &p) { p.triggerClick = true; }),
         {"/input/trigger/value=1", "/input/trigger/click=true"}},
        {"grip 0.45",
         with([](Packet &p) { p.grip = 0.45f; }),
         {"/input/grip/value=0.449999988", "/input/grip/click=false"}},
        {"grip 0.46",
         with([](Packet &p) { p.grip = 0.46f; }),
         {"/input/grip/value=0.460000008", "/input/grip/click=true"}},
        {"menu", with([](Packet &p) { p.menu = true; }), {"/input/application_menu/click=true"}},
        {"stick 0.05",
         with([](Packet &p) { p.stickX = 0.05f; }),
         {"/input/trackpad/x=0.0500000007", "/input/trackpad/touch=false", "/input/joystick/touch=false"}},
        {"stick 0.051",
         with([](Packet &p) { p.stickX = 0.051f; }),
         {"/input/trackpad/x=0.050999999", "/input/trackpad/touch=true", "/input/joystick/touch=true"}},
        {"stick -0.2",
         with([](Packet &p) { p.stickY = -0.2f; }),
         {"/input/trackpad/y=-0.200000003", "/input/trackpad/touch=true", "/input/joystick/y=-0.200000003",
          "/input/joystick/touch=true"}},
        {"click alone",
         with([](Packet &p) { p.stickClick = true; }),
         {"/input/trackpad/click=true", "/input/trackpad/touch=true", "/input/joystick/click=true",
          "/input/joystick/touch=true"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CPhoneControllerDriver controller(true);
        controller.Activate(1);
        host.ClearEvents();
        Send(controller, c.packet);
        const std::vector<std::string> updates = DescribeUpdates(host);
        // Thirteen of the fourteen components: the system click is sent when a pulse starts or
        // ends, not with each packet.
        ASSERT_EQ(updates.size(), 13u);
        for (const std::string &want : c.expected)
            EXPECT_NE(std::find(updates.begin(), updates.end(), want), updates.end()) << want;
    }
}

TEST_F(ControllerTest, OnePacketSendsPoseThenThirteenValuesInOrder) {
    CPhoneControllerDriver c(true);
    c.Activate(1);
    host.ClearEvents();
    Packet p;
    p.trigger = 0.8f;
    p.grip = 0.1f;
    Send(c, p);
    const std::vector<Event> events = host.Events();
    ASSERT_EQ(events.size(), 14u);
    EXPECT_EQ(events[0].kind, Event::kPoseUpdated);
    EXPECT_EQ(DescribeUpdates(host), testing_support::RestingStickUpdates());
    for (const Event &e : events)
        EXPECT_EQ(e.timeOffset, 0.0);
}

TEST_F(ControllerTest, HeightAndRotationAreStoredAsGiven) {
    struct Case {
        float y;
        double stored;
    };
    // Heights below 0.5 are raised by 1.15: 0.49 becomes 1.64 and -1.0 becomes 0.15, while 0.5
    // itself and 2.0 stay as they are. The sum is formed in float and then widened, because adding
    // in double gives slightly different digits and the comparison is exact.
    const Case cases[] = {
        {0.49f, static_cast<double>(0.49f + 1.15f)},
        {0.5f, 0.5},
        {-1.0f, static_cast<double>(-1.0f + 1.15f)},
        {2.0f, 2.0},
    };
    CPhoneControllerDriver c(true);
    c.Activate(1);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.y);
        Packet p;
        p.x = 0.25f;
        p.y = k.y;
        p.z = -0.75f;
        p.rotation = {2, 0, 0, 0};
        Send(c, p);
        const vr::DriverPose_t pose = host.Events(Event::kPoseUpdated).back().pose;
        EXPECT_EQ(pose.vecPosition[0], 0.25);
        EXPECT_EQ(pose.vecPosition[1], k.stored);
        EXPECT_EQ(pose.vecPosition[2], -0.75);
        EXPECT_EQ(pose.qRotation.w, 2.0);  // not normalised
        EXPECT_EQ(c.GetPose().vecPosition[1], k.stored);
    }
    // A NaN height is neither rejected nor replaced. The check needs isnan, since NaN compares
    // unequal even to itself.
    Packet nan;
    nan.y = std::nanf("");
    Send(c, nan);
    EXPECT_TRUE(std::isnan(c.GetPose().vecPosition[1]));
}

TEST_F(ControllerTest, DeactivateDropsPacketsAndKeepsState) {
    CPhoneControllerDriver c(true);
    c.Activate(1);
    Packet p;
    p.x = 0.5f;
    Send(c, p);
    c.Deactivate();
    EXPECT_EQ(c.DeviceIndex(), vr::k_unTrackedDeviceIndexInvalid);
    host.ClearEvents();
    p.x = 0.75f;
    Send(c, p);
    c.ReleaseSystemByFrame();
    c.PublishPoseByFrame();
    EXPECT_TRUE(host.Events().empty());
    // Still the value from before Deactivate: the packet with 0.75 was dropped before it could
    // change the pose.
    EXPECT_EQ(c.GetPose().vecPosition[0], 0.5);
}

// Packets every 10 ms with the flag set: one 90 ms pulse per 650 ms.
TEST_F(ControllerTest, SystemPulseFromAHeldButton) {
    CPhoneControllerDriver c(true);
    c.Activate(1);
    const uint32_t t = 200000;
    std::vector<std::pair<uint32_t, bool>> clicks;
    // The observer runs during the host call, so the fake clock still shows the time of the send.
    host.SetObserver([&](const Event &e) {
        if (e.kind == Event::kBooleanUpdated && host.PathOf(e.handle) == "/input/system/click")
            clicks.emplace_back(FakeClock::Read() - t, e.boolValue);
    });
    for (uint32_t ms = 0; ms <= 1400; ++ms) {
        FakeClock::Set(t + ms);
        if (ms % 10 == 0)
            Send(c, SystemPacket(true));
        if (ms % 11 == 0)  // frames at their own pace
            c.ReleaseSystemByFrame();
    }
    host.SetObserver(nullptr);
    // A press at 0 is due for release at 90, and packets with the flag still set do not end it, so
    // the first frame from then on does: 9 x 11 = 99. The next press is allowed 650 after the
    // last, and a packet falls exactly there. Its release is due at 740, and the frame at 68 x 11
    // = 748 sends it. The third press goes the same way, due at 1390 and released at 1397.
    const std::vector<std::pair<uint32_t, bool>> expected = {{0, true},    {99, false},  {650, true},
                                                             {748, false}, {1300, true}, {1397, false}};
    EXPECT_EQ(clicks, expected);
    const std::vector<std::string> lines = log.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "System click PRESSED for Right hand"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Auto-released System click for Right hand"), 3);
}

TEST_F(ControllerTest, SystemReleaseByFrameAndByPacket) {
    CPhoneControllerDriver c(false);
    c.Activate(2);
    const uint32_t t = 300000;
    FakeClock::Set(t);
    Send(c, SystemPacket(true));
    FakeClock::Set(t + 50);
    Send(c, SystemPacket(false));  // too early: ignored
    FakeClock::Set(t + 89);
    c.ReleaseSystemByFrame();  // still too early
    EXPECT_EQ(SystemClicks(), (std::vector<std::string>{"true"}));
    FakeClock::Set(t + 95);
    c.ReleaseSystemByFrame();
    c.ReleaseSystemByFrame();  // sent once
    EXPECT_EQ(SystemClicks(), (std::vector<std::string>{"true", "false"}));

    FakeClock::Set(t + 700);
    Send(c, SystemPacket(true));
    // Exactly 90 after the press: the limit is inclusive, and a packet without the flag may end
    // the pulse as well as a frame.
    FakeClock::Set(t + 790);
    Send(c, SystemPacket(false));
    Send(c, SystemPacket(false));
    EXPECT_EQ(SystemClicks(), (std::vector<std::string>{"true", "false", "true", "false"}));
    EXPECT_EQ(log.Lines().back(), "System click RELEASED by packet for Left hand");
    const std::vector<std::string> lines = log.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Auto-released System click for Left hand"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "System click PRESSED for Left hand"), lines.end());
}

// The 32-bit tick counter wraps every 49.7 days; the pulse must not stick.
TEST_F(ControllerTest, SystemPulseAcrossTheCounterWrap) {
    CPhoneControllerDriver c(true);
    c.Activate(1);
    // Forty-one ticks before the counter returns to 0, so the wrap falls inside the pulse: t + 60
    // is 19 and the release time t + 90 is 49. Comparing such raw values with t, which is near the
    // maximum, would give the wrong order; elapsed time has to be taken modulo 2^32.
    const uint32_t t = 0xFFFFFFFFu - 40;
    FakeClock::Set(t);
    Send(c, SystemPacket(true));
    FakeClock::Set(t + 60);  // wrapped, before the release time
    c.ReleaseSystemByFrame();
    EXPECT_EQ(SystemClicks(), (std::vector<std::string>{"true"}));
    FakeClock::Set(t + 90);
    c.ReleaseSystemByFrame();
    EXPECT_EQ(SystemClicks(), (std::vector<std::string>{"true", "false"}));
    FakeClock::Set(t + 600);
    Send(c, SystemPacket(true));  // before the next-press time
    FakeClock::Set(t + 650);
    Send(c, SystemPacket(true));
    EXPECT_EQ(SystemClicks(), (std::vector<std::string>{"true", "false", "true"}));
}

// The frame's reads race the listener's writes: no pose may be seen half-written.
TEST_F(ControllerTest, PoseIsNeverTornUnderConcurrentUpdates) {
    FakeClock::Uninstall();
    CPhoneControllerDriver c(true);
    c.Activate(1);
    // Many thousands of poses are published, so the host stops storing them and the observer
    // checks them as they pass.
    host.SetRecording(false);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    // The writer gives every packet a single number for position and rotation, so a pose mixed
    // from two packets has fields that differ.
    auto whole = [](const vr::DriverPose_t &p) {
        const double v = p.vecPosition[0];
        return p.vecPosition[2] == v && p.qRotation.w == v && p.qRotation.x == v && p.qRotation.y == v &&
               p.qRotation.z == v;
    };
    std::thread writer([&] {
        // Starting at 1 keeps x away from the default 0.2, and whole numbers below 20,000 are
        // exact in float, so equality is a fair test.
        for (int i = 1; i < 20000; ++i) {
            const float v = static_cast<float>(i);
            Packet p;
            p.x = p.y = p.z = v;
            p.rotation = {v, v, v, v};
            p.system = (i % 7) == 0;
            Send(c, p);
        }
        stop = true;
    });
    host.SetObserver([&](const Event &e) {
        // The default pose has x 0.2 but other values elsewhere, so it would count as torn; it is
        // let through by its x. The counter is atomic because this runs on whichever thread
        // publishes.
        if (e.kind == Event::kPoseUpdated && e.pose.vecPosition[0] != 0.2 && !whole(e.pose))
            ++torn;
    });
    while (!stop) {
        const vr::DriverPose_t p = c.GetPose();
        if (p.vecPosition[0] != 0.2 && !whole(p))
            ++torn;
        c.ReleaseSystemByFrame();
        c.PublishPoseByFrame();
    }
    // Joined before the observer is removed, since the writer may be inside it until it ends.
    writer.join();
    host.SetObserver(nullptr);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace

namespace {

// The set-up admits a host without properties, and input is fetched only on
// first use: either gap must cost its own output, not the server process.
TEST(ControllerWithPartialHost, MissingPropertiesOrInputAreSkipped) {
    for (const char *withheld : {"IVRProperties_001", "IVRDriverInput_004"}) {
        SCOPED_TRACE(withheld);
        testing_support::LogCapture log;
        simhost::SimHost host;
        host.Withhold(withheld);
        ASSERT_EQ(vr::InitServerDriverContext(host.Context()), vr::VRInitError_None);
        CPhoneControllerDriver c(true);
        EXPECT_EQ(c.Activate(1), vr::VRInitError_None);
        Packet p;
        // With the system flag set, the packet sends fourteen values instead of thirteen.
        p.system = true;
        Send(c, p);
        c.PublishPoseByFrame();
        const bool noProperties = std::string(withheld) == "IVRProperties_001";
        EXPECT_EQ(host.Count(Event::kPropertyWritten), noProperties ? 0u : 12u);
        // Each gap takes away its own output: without properties the fourteen components and their
        // values are still there, and without input the twelve properties are.
        EXPECT_EQ(host.Count(Event::kComponentCreated), noProperties ? 14u : 0u);
        EXPECT_EQ(host.Count(Event::kBooleanUpdated) + host.Count(Event::kScalarUpdated), noProperties ? 14u : 0u);
        // Poses are untouched by either gap: one from Activate, one from the packet and one from
        // the frame.
        EXPECT_EQ(host.Count(Event::kPoseUpdated), 3u);
        // The context is global to the process and refers to this pass's host, so it has to be
        // cleared before that host is destroyed.
        vr::CleanupDriverContext();
    }
}

}  // namespace
