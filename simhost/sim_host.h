// A stand-in for the runtime's driver host: hands a driver the host
// interfaces, records every call the driver makes on them, and drives the
// driver's devices the way the runtime does. Safe to call from any thread.
#pragma once

#include <openvr_driver.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace simhost {

using Clock = std::chrono::steady_clock;

struct Event {
    enum Kind {
        kInterfaceRequest,  // text: version asked for; answer: whether it was given
        kDeviceAdded,  // text: serial; deviceClass, device, answer
        kPoseUpdated,  // deviceIndex, pose, poseSize
        kPropertyWritten,  // container, prop, tag, bufferSize, text / int32Value / boolValue
        kComponentCreated,  // container, text: path, scalar, scalarType, units, handle
        kBooleanUpdated,  // handle, boolValue, timeOffset
        kScalarUpdated,  // handle, scalarValue, timeOffset
        kDeviceActivated,  // text: serial; device, deviceIndex. The host's own act, recorded
                           // before the device's Activate runs, so what the driver reports follows it
    };
    Kind kind;
    uint64_t seq = 0;
    std::thread::id thread;
    Clock::time_point time;

    std::string text;
    bool answer = false;
    vr::ETrackedDeviceClass deviceClass = vr::TrackedDeviceClass_Invalid;
    vr::ITrackedDeviceServerDriver *device = nullptr;

    uint32_t deviceIndex = 0;
    vr::DriverPose_t pose = {};
    uint32_t poseSize = 0;

    vr::PropertyContainerHandle_t container = 0;
    vr::ETrackedDeviceProperty prop = vr::Prop_Invalid;
    vr::PropertyTypeTag_t tag = 0;
    uint32_t bufferSize = 0;
    int32_t int32Value = 0;
    bool boolValue = false;

    bool scalar = false;
    vr::EVRScalarType scalarType = vr::VRScalarType_Absolute;
    vr::EVRScalarUnits units = vr::VRScalarUnits_NormalizedOneSided;
    vr::VRInputComponentHandle_t handle = 0;
    float scalarValue = 0.0f;
    double timeOffset = 0.0;
};

class SimHost {
public:
    SimHost();
    ~SimHost();
    SimHost(const SimHost &) = delete;
    SimHost &operator=(const SimHost &) = delete;

    // The context to pass to a provider's Init.
    vr::IVRDriverContext *Context();

    // Set-up, before Init.
    void Withhold(const std::string &version);  // GetGenericInterface answers null for it
    void SetAddedAnswer(bool answer);  // what TrackedDeviceAdded returns
    void SetActivateOnAdd(bool on);  // activate inside TrackedDeviceAdded
    void Reserve(size_t events);  // avoid growth while measuring
    void SetRecording(bool on);  // off: count calls only (benchmarks)

    // Called for each event after it is recorded, on the thread that made the
    // call (tools use it for live output). Set it before the driver runs.
    void SetObserver(std::function<void(const Event &)> observer);

    // Activation, as the runtime does it after a registration.  Reported as
    // a kDeviceActivated event.
    vr::EVRInitError Activate(vr::ITrackedDeviceServerDriver *device, uint32_t index);
    // Activates every added device not yet activated, with the next free
    // index from 1 (0 is the headset's). Returns how many it activated;
    // onResult, if given, hears each index and what Activate returned.
    int ActivateAdded(const std::function<void(uint32_t, vr::EVRInitError)> &onResult = nullptr);
    uint32_t IndexOf(const std::string &serial) const;  // invalid index if not activated
    vr::ITrackedDeviceServerDriver *DeviceOf(const std::string &serial) const;

    // Records.
    std::vector<Event> Events() const;
    std::vector<Event> Events(Event::Kind kind) const;
    size_t Count(Event::Kind kind) const;
    uint64_t CallCount() const;  // every recorded or counted event
    void ClearEvents();
    // Path and owner of a component handle; empty if unknown.
    std::string PathOf(vr::VRInputComponentHandle_t handle) const;
    vr::PropertyContainerHandle_t ContainerOf(uint32_t deviceIndex) const { return 1000 + deviceIndex; }

    // Waits until pred(events) holds, re-checking after every new event. The
    // predicate runs under the host's lock: it must look only at its argument,
    // never call back into the host. The time-out only bounds a failure (a
    // loaded machine under Wine can be slow), never a passing test.
    bool WaitFor(const std::function<bool(const std::vector<Event> &)> &pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;

    // Internal: called by the interface objects.
    void Record(Event e);
    bool Withheld(const std::string &version) const;
    bool AddedAnswer() const;
    bool ActivateOnAdd() const;
    vr::VRInputComponentHandle_t NextHandle();

private:
    struct Interfaces;
    std::unique_ptr<Interfaces> m_interfaces;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::set<std::string> m_withheld;
    bool m_addedAnswer = true;
    bool m_activateOnAdd = false;
    bool m_recording = true;
    uint64_t m_seq = 0;
    uint64_t m_calls = 0;
    vr::VRInputComponentHandle_t m_nextHandle = 1;
    uint32_t m_nextIndex = 1;
    std::vector<std::pair<std::string, vr::ITrackedDeviceServerDriver *>> m_added;
    std::vector<std::pair<vr::ITrackedDeviceServerDriver *, uint32_t>> m_activated;
    std::vector<std::pair<vr::VRInputComponentHandle_t, std::string>> m_paths;
    std::function<void(const Event &)> m_observer;
};

// A driver library loaded the way the runtime loads one.
class DriverLibrary {
public:
    DriverLibrary() = default;
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // Loads the file and finds HmdDriverFactory; on failure says why in *error.
    bool Load(const std::string &path, std::string *error);
    void *Factory(const char *interfaceName, int *returnCode) const;
    vr::IServerTrackedDeviceProvider *Provider(int *returnCode = nullptr) const;
    void Unload();
    bool Loaded() const { return m_handle != nullptr; }

private:
    void *m_handle = nullptr;
    void *(*m_factory)(const char *, int *) = nullptr;
};

// The platform's file name for the driver library inside bin/<platform>/.
const char *DriverPlatformFolder();  // "linux64" or "win64"
const char *DriverLibraryFileName();  // "driver_zolvik_controller.so" / ".dll"

}  // namespace simhost
