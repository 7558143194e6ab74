// Drives the whole datagram path in process: decode, then UpdateState on two
// activated controllers, with the tick clock and the frame's two steps driven
// by the input as well. Between inputs both controllers return to the state of
// fresh ones, so an input behaves the same whatever ran before it. Each input
// is a series of records separated by NUL bytes (the listener ends a datagram
// at its first NUL anyway):
//   [clock step][flags][datagram text...] \0 [clock step][flags][text...] ...
// Steps up to 247 are milliseconds, 248 to 254 whole seconds.
// Every host call is checked against the mapping and the system-button timing.
#include "controller_device.h"
#include "phone_packet.h"
#include "platform.h"
#include "sim_host.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

using simhost::Event;

const size_t kMaxRecords = 64;  // bounds the time one input takes
const int kMaxDatagram = 2047;
const uint32_t kPulseMs = 90;
const uint32_t kRepeatMs = 650;
const uint32_t kClockStart = 0xFFFFFFFFu - 5000;  // the first inputs cross the wrap

uint32_t g_now;
uint32_t ReadClock() { return g_now; }

[[noreturn]] void Fail(const char *what) {
    // The clock runs on across inputs: say where it stood.
    std::fprintf(stderr, "invariant broken: %s (tick %u)\n", what, static_cast<unsigned>(g_now));
    std::abort();
}

void Check(bool ok, const char *what) {
    if (!ok)
        Fail(what);
}

bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// What the observer saw during one driver call.
struct Seen {
    static const int kCapacity = 32;
    Event::Kind kind[kCapacity];
    uint32_t deviceIndex[kCapacity];
    vr::VRInputComponentHandle_t handle[kCapacity];
    bool boolValue[kCapacity];
    float scalarValue[kCapacity];
    vr::DriverPose_t pose[kCapacity];
    int count = 0;
    int overflow = 0;
};
Seen g_seen;

struct Hand {
    CPhoneControllerDriver *device = nullptr;
    uint32_t index = 0;
    vr::VRInputComponentHandle_t base = 0;  // handle of the first input
    vr::DriverPose_t lastPose = {};  // as last published
    bool held = false;
    bool everPressed = false;
    uint32_t pressTime = 0;
};

void Observe(const Event &e) {
    Seen &s = g_seen;
    if (s.count == Seen::kCapacity) {
        ++s.overflow;
        return;
    }
    const int i = s.count++;
    s.kind[i] = e.kind;
    s.deviceIndex[i] = e.deviceIndex;
    s.handle[i] = e.handle;
    s.boolValue[i] = e.boolValue;
    s.scalarValue[i] = e.scalarValue;
    if (e.kind == Event::kPoseUpdated)
        s.pose[i] = e.pose;
}

void Expect(int &at, Event::Kind kind, vr::VRInputComponentHandle_t handle) {
    Check(at < g_seen.count, "too few host calls");
    Check(g_seen.kind[at] == kind, "host call of the wrong kind");
    Check(g_seen.handle[at] == handle, "input update on the wrong handle");
    ++at;
}

void ExpectBool(int &at, const Hand &h, int input, bool value) {
    Expect(at, Event::kBooleanUpdated, h.base + input);
    Check(g_seen.boolValue[at - 1] == value, "wrong boolean value");
}

void ExpectScalar(int &at, const Hand &h, int input, float value) {
    Expect(at, Event::kScalarUpdated, h.base + input);
    Check(SameBits(g_seen.scalarValue[at - 1], value), "wrong scalar value");
}

// One frame step on a hand; the model says whether the pulse must end.
void ReleaseByFrame(Hand &h) {
    g_seen.count = 0;
    h.device->ReleaseSystemByFrame();
    const bool due = h.held && g_now - h.pressTime >= kPulseMs;
    if (!due) {
        Check(g_seen.count == 0, "frame released a pulse that was not due");
        return;
    }
    int at = 0;
    ExpectBool(at, h, CPhoneControllerDriver::kSystemClick, false);
    Check(g_seen.count == 1, "frame release sent more than the release");
    h.held = false;
}

void PublishByFrame(Hand &h) {
    g_seen.count = 0;
    h.device->PublishPoseByFrame();
    Check(g_seen.count == 1 && g_seen.kind[0] == Event::kPoseUpdated, "frame publishes one pose");
    Check(g_seen.deviceIndex[0] == h.index, "frame pose for the wrong device");
    const vr::DriverPose_t &p = g_seen.pose[0];
    for (int k = 0; k < 3; ++k)
        Check(SameBits(p.vecPosition[k], h.lastPose.vecPosition[k]), "frame pose differs from the last one");
    Check(SameBits(p.qRotation.w, h.lastPose.qRotation.w) && SameBits(p.qRotation.x, h.lastPose.qRotation.x) &&
              SameBits(p.qRotation.y, h.lastPose.qRotation.y) && SameBits(p.qRotation.z, h.lastPose.qRotation.z),
          "frame rotation differs from the last one");
}

void Apply(Hand &h, const PhonePacket &p) {
    g_seen.count = 0;
    h.device->UpdateState(p.x, p.y, p.z, p.rotation, p.trigger, p.triggerClick, p.grip, p.menu, p.system, p.stickX,
                          p.stickY, p.stickClick);
    Check(g_seen.overflow == 0, "too many host calls");

    int at = 0;
    Check(g_seen.count > 0 && g_seen.kind[0] == Event::kPoseUpdated, "a packet publishes its pose first");
    Check(g_seen.deviceIndex[0] == h.index, "pose for the wrong device");
    const vr::DriverPose_t &pose = g_seen.pose[0];
    const float y = p.y < 0.5f ? p.y + 1.15f : p.y;
    Check(SameBits(pose.vecPosition[0], static_cast<double>(p.x)) &&
              SameBits(pose.vecPosition[1], static_cast<double>(y)) &&
              SameBits(pose.vecPosition[2], static_cast<double>(p.z)),
          "published position differs from the datagram's");
    Check(SameBits(pose.qRotation.w, p.rotation.w) && SameBits(pose.qRotation.x, p.rotation.x) &&
              SameBits(pose.qRotation.y, p.rotation.y) && SameBits(pose.qRotation.z, p.rotation.z),
          "published rotation differs from the datagram's");
    Check(pose.poseIsValid && pose.deviceIsConnected && pose.result == vr::TrackingResult_Running_OK,
          "pose flags changed");
    h.lastPose = pose;
    ++at;

    using C = CPhoneControllerDriver;
    const bool pulled = p.triggerClick || p.trigger > 0.3f;
    ExpectScalar(at, h, C::kTriggerValue, pulled ? 1.0f : p.trigger);
    ExpectBool(at, h, C::kTriggerClick, pulled);
    ExpectScalar(at, h, C::kGripValue, p.grip);
    ExpectBool(at, h, C::kGripClick, p.grip > 0.45f);
    ExpectBool(at, h, C::kMenuClick, p.menu);

    const uint32_t now = g_now;
    if (p.system && !h.held && (!h.everPressed || now - h.pressTime >= kRepeatMs)) {
        ExpectBool(at, h, C::kSystemClick, true);
        h.held = true;
        h.everPressed = true;
        h.pressTime = now;
    } else if (!p.system && h.held && now - h.pressTime >= kPulseMs) {
        ExpectBool(at, h, C::kSystemClick, false);
        h.held = false;
    }

    const bool touch = std::fabs(p.stickX) > 0.05f || std::fabs(p.stickY) > 0.05f || p.stickClick;
    ExpectScalar(at, h, C::kTrackpadX, p.stickX);
    ExpectScalar(at, h, C::kTrackpadY, p.stickY);
    ExpectBool(at, h, C::kTrackpadClick, p.stickClick);
    ExpectBool(at, h, C::kTrackpadTouch, touch);
    ExpectScalar(at, h, C::kJoystickX, p.stickX);
    ExpectScalar(at, h, C::kJoystickY, p.stickY);
    ExpectBool(at, h, C::kJoystickClick, p.stickClick);
    ExpectBool(at, h, C::kJoystickTouch, touch);
    Check(at == g_seen.count, "extra host calls after the last input");

    const vr::DriverPose_t kept = h.device->GetPose();
    Check(SameBits(kept.vecPosition[0], pose.vecPosition[0]) && SameBits(kept.qRotation.w, pose.qRotation.w),
          "GetPose differs from the published pose");
}

// The log grows on every system press; a fresh file every so often keeps long
// runs from filling the disk (in memory where there is a tmpfs, for speed).
const char *LogPath() {
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/zolvik_datagram_fuzz." + std::to_string(getpid()) + ".log";
    return path.c_str();
}

// One host and two activated controllers for the whole run: activating per
// input would spend most of the time in activation and its log line.
struct Rig {
    simhost::SimHost host;
    CPhoneControllerDriver right{true};
    CPhoneControllerDriver left{false};
    Hand hands[2];

    Rig() {
        host.SetRecording(false);
        vr::InitServerDriverContext(host.Context());
        host.SetObserver(&Observe);
        hands[0].device = &right;
        hands[0].index = 1;
        hands[1].device = &left;
        hands[1].index = 2;
        for (Hand &h : hands) {
            g_seen.count = 0;
            h.device->Activate(h.index);
            for (int i = 0; i < g_seen.count && h.base == 0; ++i)
                if (g_seen.kind[i] == Event::kComponentCreated)
                    h.base = g_seen.handle[i];
            Check(h.base != 0, "activation created no inputs");
            h.lastPose = h.device->GetPose();
        }
    }

    // Brings both pulses to the state of fresh controllers: released, and the
    // next press allowed at once for the whole of the next input.
    void Settle() {
        for (Hand &h : hands) {
            if (h.everPressed && g_now - h.pressTime > 0x80000000u) {
                // So long since the last press that the difference nears the
                // wrap: press once now so it starts from zero again.
                PhonePacket p = DecodePhonePacket("{\"system\":true}");
                Apply(h, p);
            }
        }
        g_now += 1000;
        for (Hand &h : hands) {
            ReleaseByFrame(h);
            Check(!h.held, "pulse still held a second after its press");
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::SetTickSourceForTesting(&ReadClock);
    platform::SetFirstLogPathForTesting(LogPath());
    std::atexit([] { std::remove(LogPath()); });
    g_now = kClockStart;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Rig *rig = new Rig;  // lives for the whole process
    static unsigned long inputs = 0;
    if (++inputs % 1024 == 0)
        std::remove(LogPath());
    rig->Settle();
    Hand *hands = rig->hands;
    g_seen.overflow = 0;

    size_t pos = 0;
    for (size_t record = 0; record < kMaxRecords && pos < size; ++record) {
        const uint8_t *chunk = data + pos;
        const uint8_t *end = static_cast<const uint8_t *>(std::memchr(chunk, 0, size - pos));
        const size_t length = end ? static_cast<size_t>(end - chunk) : size - pos;
        pos += length + 1;

        // A record's bytes are never NUL, so each value is stored plus one.
        const uint8_t step = length > 0 ? chunk[0] - 1 : 0;
        const uint8_t flags = length > 1 ? chunk[1] - 1 : 0;
        g_now += step < 248 ? step : (step - 247u) * 1000u;
        Hand &other = hands[flags >> 7];
        if (flags & 1) {
            ReleaseByFrame(hands[0]);
            ReleaseByFrame(hands[1]);
        }
        if (flags & 2) {
            PublishByFrame(hands[0]);
            PublishByFrame(hands[1]);
        }
        if (length > 2 && length - 2 <= static_cast<size_t>(kMaxDatagram)) {
            // Exactly sized, so AddressSanitizer flags any read past the end.
            const size_t n = length - 2;
            std::unique_ptr<char[]> text(new char[n + 1]);
            std::memcpy(text.get(), chunk + 2, n);
            text[n] = '\0';
            const PhonePacket p = DecodePhonePacket(text.get());
            Apply(p.leftHand ? hands[1] : hands[0], p);
        }
        g_now += (flags >> 3) & 0x0F;
        if (flags & 4)
            ReleaseByFrame(other);
    }

    return 0;
}
