/*
 * Plays the host side of OpenVR for a driver: registrations, pose updates, property writes, input
 * component calls and interface requests become Event values handed to SimHost::Record, while the
 * remaining interface calls get fixed answers and leave no trace. DriverContext is the way in,
 * matching a version string to one of the objects owned by SimHost::Interfaces. Record numbers and
 * stores each event and also notes accepted devices and component paths, which ActivateAdded,
 * DeviceOf and PathOf later search. One non-recursive mutex guards the host's mutable state, so it
 * is released before an observer or a device's Activate runs, because both may call back in.
 */
#include "sim_host.h"

#include <algorithm>
#include <cstring>

namespace simhost {

namespace {

class ServerDriverHost final : public vr::IVRServerDriverHost {
public:
    explicit ServerDriverHost(SimHost &host) : m_host(host) {}

    // The answer is read once, so the event and the return value agree even if SetAddedAnswer runs
    // meanwhile. Record has to come before ActivateAdded, because Record is what puts the device
    // on the list that ActivateAdded searches. With activation on add, the device's Activate runs
    // nested in this call on the driver's own thread, so the driver must not hold a lock here that
    // its Activate also takes.
    bool TrackedDeviceAdded(const char *serial, vr::ETrackedDeviceClass deviceClass,
                            vr::ITrackedDeviceServerDriver *driver) override {
        Event e;
        e.kind = Event::kDeviceAdded;
        // Building a std::string from a null pointer is undefined, so a null serial is recorded as
        // empty text.
        e.text = serial ? serial : "";
        e.deviceClass = deviceClass;
        e.device = driver;
        e.answer = m_host.AddedAnswer();
        m_host.Record(e);
        if (e.answer && m_host.ActivateOnAdd())
            m_host.ActivateAdded();
        return e.answer;
    }
    void TrackedDevicePoseUpdated(uint32_t index, const vr::DriverPose_t &pose, uint32_t size) override {
        Event e;
        e.kind = Event::kPoseUpdated;
        e.deviceIndex = index;
        e.pose = pose;  // the caller reuses its record
        // The size is kept exactly as the driver passed it, so a test can compare it with
        // sizeof(vr::DriverPose_t). The pose itself is copied whole whatever the size says.
        e.poseSize = size;
        m_host.Record(std::move(e));
    }
    void VsyncEvent(double) override {}
    void VendorSpecificEvent(uint32_t, vr::EVREventType, const vr::VREvent_Data_t &, double) override {}
    bool IsExiting() override { return false; }
    // False means the queue is empty, so a driver that polls in a loop until it gets false leaves
    // the loop at once.
    bool PollNextEvent(vr::VREvent_t *, uint32_t) override { return false; }
    void GetRawTrackedDevicePoses(float, vr::TrackedDevicePose_t *, uint32_t) override {}
    void RequestRestart(const char *, const char *, const char *, const char *) override {}
    uint32_t GetFrameTimings(vr::Compositor_FrameTiming *, uint32_t) override { return 0; }
    void SetDisplayEyeToHead(uint32_t, const vr::HmdMatrix34_t &, const vr::HmdMatrix34_t &) override {}
    void SetDisplayProjectionRaw(uint32_t, const vr::HmdRect2_t &, const vr::HmdRect2_t &) override {}
    void SetRecommendedRenderTargetSize(uint32_t, uint32_t, uint32_t) override {}

private:
    SimHost &m_host;
};

class Properties final : public vr::IVRProperties {
public:
    explicit Properties(SimHost &host) : m_host(host) {}

    // The batch call succeeds while each entry fails by itself, so the caller has to look at
    // eError per entry. Values stored through WritePropertyBatch cannot be read back here; they
    // exist only as events.
    vr::ETrackedPropertyError ReadPropertyBatch(vr::PropertyContainerHandle_t, vr::PropertyRead_t *batch,
                                                uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i)
            batch[i].eError = vr::TrackedProp_UnknownProperty;
        return vr::TrackedProp_Success;
    }
    // Each entry is checked by itself and recorded as its own event, so a batch of three gives
    // three events. A rejected entry is recorded too, with its value fields left at their
    // defaults. The event carries no error, so the refusal shows only in the entry's eError, and
    // the batch result is success either way.
    vr::ETrackedPropertyError WritePropertyBatch(vr::PropertyContainerHandle_t container, vr::PropertyWrite_t *batch,
                                                 uint32_t count) override {
        for (uint32_t i = 0; i < count; ++i) {
            vr::PropertyWrite_t &w = batch[i];
            Event e;
            e.kind = Event::kPropertyWritten;
            e.container = container;
            e.prop = w.prop;
            e.tag = w.unTag;
            e.bufferSize = w.unBufferSize;
            w.eError = vr::TrackedProp_Success;
            if (w.writeType != vr::PropertyWrite_Set) {
                w.eError = vr::TrackedProp_InvalidOperation;
            } else if (w.unTag == vr::k_unStringPropertyTag) {
                const char *s = static_cast<const char *>(w.pvBuffer);
                // The buffer size counts the terminator: "zolvik" arrives as 7 bytes, s[6] must be
                // the NUL, and 6 characters are kept. The zero test has to come before the index,
                // since an unsigned 0 - 1 would wrap to a huge offset.
                if (!s || w.unBufferSize == 0 || s[w.unBufferSize - 1] != '\0')
                    w.eError = vr::TrackedProp_InvalidOperation;
                else
                    e.text.assign(s, w.unBufferSize - 1);
            } else if (w.unTag == vr::k_unInt32PropertyTag && w.unBufferSize == sizeof(int32_t)) {
                // The size was matched in the condition, so the copy stays inside the caller's
                // buffer, and memcpy makes no demand on that buffer's alignment.
                std::memcpy(&e.int32Value, w.pvBuffer, sizeof(int32_t));
            } else if (w.unTag == vr::k_unBoolPropertyTag && w.unBufferSize == sizeof(bool)) {
                std::memcpy(&e.boolValue, w.pvBuffer, sizeof(bool));
            } else {
                // Other tags such as float end up here, and so does an int32 or bool tag whose
                // size does not fit its type.
                w.eError = vr::TrackedProp_WrongDataType;
            }
            m_host.Record(std::move(e));
        }
        return vr::TrackedProp_Success;
    }
    const char *GetPropErrorNameFromEnum(vr::ETrackedPropertyError) override { return "TrackedProp"; }
    vr::PropertyContainerHandle_t TrackedDeviceToPropertyContainer(vr::TrackedDeviceIndex_t index) override {
        // The handle is computed from the index, 1 giving 1001, so a property or component event
        // can be tied back to its device without a lookup.
        return m_host.ContainerOf(index);
    }

private:
    SimHost &m_host;
};

// Boolean and scalar components are accepted and recorded. Haptic, skeleton and pose components
// are refused without an event, and the caller's handle variable is left untouched.
class DriverInput final : public vr::IVRDriverInput {
public:
    explicit DriverInput(SimHost &host) : m_host(host) {}

    vr::EVRInputError CreateBooleanComponent(vr::PropertyContainerHandle_t container, const char *name,
                                             vr::VRInputComponentHandle_t *handle) override {
        // A boolean has no type or units, so the Event defaults are passed along; the false flag
        // is what tells it from a scalar in the record.
        return Create(container, name, handle, false, vr::VRScalarType_Absolute, vr::VRScalarUnits_NormalizedOneSided);
    }
    // The handle is not checked against those given out. An update through an unknown handle still
    // returns no error and is recorded, and PathOf then gives an empty string for it.
    vr::EVRInputError UpdateBooleanComponent(vr::VRInputComponentHandle_t handle, bool value, double offset) override {
        Event e;
        e.kind = Event::kBooleanUpdated;
        e.handle = handle;
        e.boolValue = value;
        e.timeOffset = offset;
        m_host.Record(std::move(e));
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateScalarComponent(vr::PropertyContainerHandle_t container, const char *name,
                                            vr::VRInputComponentHandle_t *handle, vr::EVRScalarType type,
                                            vr::EVRScalarUnits units) override {
        return Create(container, name, handle, true, type, units);
    }
    vr::EVRInputError UpdateScalarComponent(vr::VRInputComponentHandle_t handle, float value, double offset) override {
        Event e;
        e.kind = Event::kScalarUpdated;
        e.handle = handle;
        // Recorded as sent, without clamping to the range the component's units imply, so a test
        // sees the driver's real output.
        e.scalarValue = value;
        e.timeOffset = offset;
        m_host.Record(std::move(e));
        return vr::VRInputError_None;
    }
    vr::EVRInputError CreateHapticComponent(vr::PropertyContainerHandle_t, const char *,
                                            vr::VRInputComponentHandle_t *) override {
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError CreateSkeletonComponent(vr::PropertyContainerHandle_t, const char *, const char *, const char *,
                                              vr::EVRSkeletalTrackingLevel, const vr::VRBoneTransform_t *, uint32_t,
                                              vr::VRInputComponentHandle_t *) override {
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError UpdateSkeletonComponent(vr::VRInputComponentHandle_t, vr::EVRSkeletalMotionRange,
                                              const vr::VRBoneTransform_t *, uint32_t) override {
        return vr::VRInputError_InvalidHandle;
    }
    vr::EVRInputError CreatePoseComponent(vr::PropertyContainerHandle_t, const char *,
                                          vr::VRInputComponentHandle_t *) override {
        return vr::VRInputError_InvalidParam;
    }
    vr::EVRInputError UpdatePoseComponent(vr::VRInputComponentHandle_t, const vr::HmdMatrix34_t *, double) override {
        return vr::VRInputError_InvalidHandle;
    }

private:
    // Handles come from one counter shared by all devices, so a handle names one component across
    // both controllers. The same path created again simply gets a new handle. The caller's
    // variable is filled before Record, so an observer that hears of the component finds the
    // handle already delivered.
    vr::EVRInputError Create(vr::PropertyContainerHandle_t container, const char *name,
                             vr::VRInputComponentHandle_t *handle, bool scalar, vr::EVRScalarType type,
                             vr::EVRScalarUnits units) {
        Event e;
        e.kind = Event::kComponentCreated;
        e.container = container;
        e.text = name ? name : "";
        e.scalar = scalar;
        e.scalarType = type;
        e.units = units;
        e.handle = m_host.NextHandle();
        if (handle)
            *handle = e.handle;
        m_host.Record(std::move(e));
        return vr::VRInputError_None;
    }

    SimHost &m_host;
};

// Behaves like a configuration with nothing set: reads report an unset setting and return a zero
// value, and writes report the same error and store nothing.
class Settings final : public vr::IVRSettings {
public:
    const char *GetSettingsErrorNameFromEnum(vr::EVRSettingsError) override { return "VRSettingsError"; }
    void SetBool(const char *, const char *, bool, vr::EVRSettingsError *e) override { Fail(e); }
    void SetInt32(const char *, const char *, int32_t, vr::EVRSettingsError *e) override { Fail(e); }
    void SetFloat(const char *, const char *, float, vr::EVRSettingsError *e) override { Fail(e); }
    void SetString(const char *, const char *, const char *, vr::EVRSettingsError *e) override { Fail(e); }
    bool GetBool(const char *, const char *, vr::EVRSettingsError *e) override { return Fail(e), false; }
    int32_t GetInt32(const char *, const char *, vr::EVRSettingsError *e) override { return Fail(e), 0; }
    float GetFloat(const char *, const char *, vr::EVRSettingsError *e) override { return Fail(e), 0.0f; }
    void GetString(const char *, const char *, char *value, uint32_t len, vr::EVRSettingsError *e) override {
        // Ends the string when there is room, so a caller that ignores the error does not read an
        // uninitialised buffer.
        if (value && len)
            value[0] = '\0';
        Fail(e);
    }
    void RemoveSection(const char *, vr::EVRSettingsError *e) override { Fail(e); }
    void RemoveKeyInSection(const char *, const char *, vr::EVRSettingsError *e) override { Fail(e); }

private:
    static void Fail(vr::EVRSettingsError *e) {
        if (e)
            *e = vr::VRSettingsError_UnsetSettingHasNoDefault;
    }
};

class DriverLog final : public vr::IVRDriverLog {
public:
    void Log(const char *) override {}
};

class DriverManager final : public vr::IVRDriverManager {
public:
    uint32_t GetDriverCount() const override { return 1; }
    // Returns the size needed including the terminator, here 17 characters plus 1, so 18. A
    // smaller buffer is left as it was, and the caller can learn the right size from the result.
    uint32_t GetDriverName(vr::DriverId_t, char *value, uint32_t size) override {
        static const char kName[] = "zolvik_controller";
        if (value && size >= sizeof(kName))
            std::memcpy(value, kName, sizeof(kName));
        return sizeof(kName);
    }
    vr::DriverHandle_t GetDriverHandle(const char *) override { return 1; }
    bool IsEnabled(vr::DriverId_t) const override { return true; }
};

class Resources final : public vr::IVRResources {
public:
    uint32_t LoadSharedResource(const char *, char *, uint32_t) override { return 0; }
    uint32_t GetResourceFullPath(const char *, const char *, char *buf, uint32_t len) override {
        if (buf && len)
            buf[0] = '\0';
        return 0;
    }
};

class DriverContext final : public vr::IVRDriverContext {
public:
    // The parameters are interface pointers, not the concrete classes, so each address is already
    // that of the interface when it turns into a void pointer. That is the type the driver casts
    // it back to.
    DriverContext(SimHost &host, vr::IVRServerDriverHost *serverHost, vr::IVRSettings *settings,
                  vr::IVRProperties *properties, vr::IVRDriverLog *log, vr::IVRDriverManager *manager,
                  vr::IVRResources *resources, vr::IVRDriverInput *input)
        : m_host(host),
          m_entries{{vr::IVRServerDriverHost_Version, serverHost},
                    {vr::IVRSettings_Version, settings},
                    {vr::IVRProperties_Version, properties},
                    {vr::IVRDriverLog_Version, log},
                    {vr::IVRDriverManager_Version, manager},
                    {vr::IVRResources_Version, resources},
                    {vr::IVRDriverInput_Version, input}} {}

    // Versions are matched as whole strings, so a driver built against another version of an
    // interface gets null and InterfaceNotFound, just as for a withheld one. Failed requests are
    // recorded too, with answer false, which lets a test see what the driver asked for.
    void *GetGenericInterface(const char *version, vr::EVRInitError *error) override {
        void *found = nullptr;
        const std::string name = version ? version : "";
        for (const Entry &entry : m_entries)
            if (name == entry.version && !m_host.Withheld(name))
                found = entry.object;
        if (error)
            *error = found ? vr::VRInitError_None : vr::VRInitError_Init_InterfaceNotFound;
        Event e;
        e.kind = Event::kInterfaceRequest;
        e.text = name;
        e.answer = found != nullptr;
        m_host.Record(std::move(e));
        return found;
    }
    vr::DriverHandle_t GetDriverHandle() override { return 1; }

private:
    struct Entry {
        const char *version;
        void *object;
    };
    SimHost &m_host;
    // The size must match the initializer list in the constructor. A slot without an initializer
    // would hold a null version, and the string comparison in the lookup would read through it.
    Entry m_entries[7];
};

}  // namespace

// Members are constructed in declaration order, so context stays last: the objects whose addresses
// it receives exist before it and outlive it.
struct SimHost::Interfaces {
    explicit Interfaces(SimHost &host)
        : serverHost(host),
          properties(host),
          input(host),
          context(host, &serverHost, &settings, &properties, &log, &manager, &resources, &input) {}
    ServerDriverHost serverHost;
    Settings settings;
    Properties properties;
    DriverLog log;
    DriverManager manager;
    Resources resources;
    DriverInput input;
    DriverContext context;
};

// The interface objects get a reference to a host whose mutex and lists are not constructed yet,
// as m_interfaces is declared before them. Their constructors may therefore keep the reference but
// must not call the host.
SimHost::SimHost() : m_interfaces(new Interfaces(*this)) {}
// Defined here because deleting through the unique_ptr needs the complete Interfaces type, which
// the header only declares.
SimHost::~SimHost() = default;

vr::IVRDriverContext *SimHost::Context() { return &m_interfaces->context; }

// Affects requests made from now on. A pointer the driver already holds keeps working, and a
// withheld version stays withheld for the life of the host.
void SimHost::Withhold(const std::string &version) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_withheld.insert(version);
}

void SimHost::SetAddedAnswer(bool answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_addedAnswer = answer;
}

void SimHost::SetActivateOnAdd(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_activateOnAdd = on;
}

void SimHost::Reserve(size_t events) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.reserve(events);
}

void SimHost::SetRecording(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording = on;
}

void SimHost::SetObserver(std::function<void(const Event &)> observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_observer = std::move(observer);
}

bool SimHost::Withheld(const std::string &version) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_withheld.count(version) != 0;
}

bool SimHost::AddedAnswer() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_addedAnswer;
}

bool SimHost::ActivateOnAdd() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_activateOnAdd;
}

// The handle is taken under a separate lock from the one in Record, so with two threads creating
// components the order of handles and the order of seq can differ.
vr::VRInputComponentHandle_t SimHost::NextHandle() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nextHandle++;
}

// The one place where events enter the host. With recording off, the call is still counted and
// numbered, devices and paths are still noted, and waiters and the observer still hear of it; only
// the copy in m_events is left out.
void SimHost::Record(Event e) {
    std::function<void(const Event &)> observer;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_calls;
        // Number and time are taken under the same lock as the append, so stored events are in
        // rising seq order and their times never run backwards.
        e.seq = ++m_seq;
        e.thread = std::this_thread::get_id();
        e.time = Clock::now();
        // Only an accepted registration becomes a candidate for activation. A refused one leaves
        // its event, but DeviceOf and ActivateAdded do not know the device.
        if (e.kind == Event::kDeviceAdded && e.answer)
            m_added.emplace_back(e.text, e.device);
        if (e.kind == Event::kComponentCreated)
            m_paths.emplace_back(e.handle, e.text);
        // The observer is copied so that it can run after the lock is gone, where it may query the
        // host or be replaced. The price is that observers on two threads can hear events out of
        // seq order.
        observer = m_observer;
        if (m_recording)
            m_events.push_back(e);
    }
    m_changed.notify_all();
    if (observer)
        observer(e);
}

// The device is marked active before its own Activate runs, so IndexOf already answers during that
// call and a nested ActivateAdded skips the device. The mark stays whatever Activate returns, so a
// failing device is not tried again by ActivateAdded.
vr::EVRInitError SimHost::Activate(vr::ITrackedDeviceServerDriver *device, uint32_t index) {
    Event e;
    e.kind = Event::kDeviceActivated;
    e.device = device;
    e.deviceIndex = index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto &added : m_added)
            if (added.second == device)
                e.text = added.first;
        auto it = std::find_if(
            m_activated.begin(), m_activated.end(),
            [device](const std::pair<vr::ITrackedDeviceServerDriver *, uint32_t> &a) { return a.first == device; });
        // A device has one entry at most; activating it again replaces its index.
        if (it != m_activated.end())
            it->second = index;
        else
            m_activated.emplace_back(device, index);
        // Keeps the next index above the highest one used: activating with 5 moves it to 6, and a
        // later activation with 2 leaves it at 6. Gaps are not filled.
        if (index >= m_nextIndex)
            m_nextIndex = index + 1;
    }
    Record(std::move(e));
    // Never under our lock: the driver calls back into us from Activate.
    return device->Activate(index);
}

// Activates one device per round and then searches again from the start, because the lock is
// dropped during the call and the driver may register more devices in it. The loop ends because
// each round moves a device into m_activated. Two fresh devices get 1 and 2 and the result is 2; a
// second call returns 0.
int SimHost::ActivateAdded(const std::function<void(uint32_t, vr::EVRInitError)> &onResult) {
    int count = 0;
    for (;;) {
        vr::ITrackedDeviceServerDriver *device = nullptr;
        uint32_t index = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The search follows registration order, so the device added first gets the lowest
            // index.
            for (const auto &added : m_added) {
                bool active = false;
                for (const auto &a : m_activated)
                    active = active || a.first == added.second;
                if (!active) {
                    device = added.second;
                    index = m_nextIndex;
                    break;
                }
            }
        }
        if (!device)
            return count;
        const vr::EVRInitError result = Activate(device, index);
        if (onResult)
            onResult(index, result);
        // Counts attempts, including those where Activate returned an error; onResult is the way
        // to tell them apart.
        ++count;
    }
}

uint32_t SimHost::IndexOf(const std::string &serial) const {
    // DeviceOf takes the same mutex, so it has to finish before the lock below. An unknown serial
    // gives null, which matches no activated device and falls through to the invalid index.
    vr::ITrackedDeviceServerDriver *device = DeviceOf(serial);
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &a : m_activated)
        if (a.first == device)
            return a.second;
    return vr::k_unTrackedDeviceIndexInvalid;
}

vr::ITrackedDeviceServerDriver *SimHost::DeviceOf(const std::string &serial) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &added : m_added)
        if (added.first == serial)
            return added.second;
    return nullptr;
}

// Hands out a copy, so the caller can walk it while the driver goes on recording. Record waits
// while the copy is made, so a long recording is costly to fetch here.
std::vector<Event> SimHost::Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

std::vector<Event> SimHost::Events(Event::Kind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Event> out;
    for (const Event &e : m_events)
        if (e.kind == kind)
            out.push_back(e);
    return out;
}

// Looks at stored events only, so it starts again from zero after ClearEvents and does not grow
// while recording is off. CallCount does neither.
size_t SimHost::Count(Event::Kind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(
        std::count_if(m_events.begin(), m_events.end(), [kind](const Event &e) { return e.kind == kind; }));
}

// Includes the host's own activation events, since Activate goes through Record as well.
uint64_t SimHost::CallCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

// Drops the stored events alone. Sequence numbers and the call count run on, and devices, indices
// and paths stay known. The vector keeps its capacity, so an earlier Reserve still holds.
void SimHost::ClearEvents() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

// Two devices that create the same path have different handles leading to the same text. To learn
// which device owns a handle, look at the container in its kComponentCreated event.
std::string SimHost::PathOf(vr::VRInputComponentHandle_t handle) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &p : m_paths)
        if (p.first == handle)
            return p.second;
    return std::string();
}

bool SimHost::WaitFor(const std::function<bool(const std::vector<Event> &)> &pred,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is tested before any waiting, so events already recorded can satisfy it at
    // once, and its last value is the result on time-out. The lock is released while asleep, which
    // is what lets Record add events.
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_events); });
}

}  // namespace simhost
