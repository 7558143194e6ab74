/*
 * Turns the simulated host's event stream into a device list and passes each step on to one
 * output. Public entry points take the lock and drain the driver's log before handling their own
 * news, so log lines and events reach the output in order; Start instead prints the header and
 * begins the log tail. Events find their device by index, property container or input handle, and
 * one that matches no device is mostly still passed on, with a null device.
 */
#include "host_model.h"

#include <cstring>

using simhost::Event;

const Input *Device::Find(const char *path) const {
    for (const Input &in : inputs)
        if (in.path == path)
            return &in;
    return nullptr;
}

// Must be constructed on the thread that will run the frames: its id is taken here, and poses from
// any other thread count as datagrams.
HostModel::HostModel(const simhost::SimHost &host, HostOutput &output, HostInfo info)
    : m_host(host), m_output(output), m_info(std::move(info)), m_frameThread(std::this_thread::get_id()) {}

void HostModel::Start() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_output.Header(m_info);
    m_log.Start();
}

void HostModel::OnEvent(const Event &e) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TailLogLocked();  // lines the driver wrote before this call come first
    switch (e.kind) {
        case Event::kDeviceAdded:
            Added(e);
            break;
        case Event::kDeviceActivated:
            Activated(e);
            break;
        case Event::kPoseUpdated:
            Pose(e);
            break;
        case Event::kPropertyWritten:
            m_output.Property(ByContainer(e.container), e);
            break;
        case Event::kComponentCreated:
            Component(e);
            break;
        case Event::kBooleanUpdated:
        case Event::kScalarUpdated:
            InputUpdate(e);
            break;
        case Event::kInterfaceRequest:
            break;
    }
}

void HostModel::TailLog() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TailLogLocked();
}

void HostModel::Tick(bool final) {
    std::lock_guard<std::mutex> lock(m_mutex);
    TailLogLocked();
    // The output runs with the lock held, so it may read Devices() directly, but calling back into
    // a method that locks, such as TailLog, would deadlock on this non-recursive mutex.
    m_output.Tick(*this, simhost::Clock::now(), final);
}

void HostModel::Stopped() {
    std::lock_guard<std::mutex> lock(m_mutex);
    TailLogLocked();
    m_output.Stopped();
}

// The caller must already hold m_mutex.
void HostModel::TailLogLocked() {
    for (const std::string &line : m_log.NewLines())
        m_output.LogLine(line);
}

Device *HostModel::ByIndex(uint32_t index) {
    for (Device &d : m_devices)
        if (d.index == index)
            return &d;
    return nullptr;
}

Device *HostModel::ByContainer(vr::PropertyContainerHandle_t container) {
    // A device that was added but not yet activated has no valid index, so it is skipped before
    // the host is asked for its container.
    for (Device &d : m_devices)
        if (d.index != vr::k_unTrackedDeviceIndexInvalid && m_host.ContainerOf(d.index) == container)
            return &d;
    return nullptr;
}

void HostModel::Added(const Event &e) {
    Device d;
    d.serial = e.text;
    d.deviceClass = e.deviceClass;
    d.driver = e.device;
    m_devices.push_back(d);
    m_output.Added(m_devices.back());
}

void HostModel::Activated(const Event &e) {
    // Matched by driver pointer, because the index is only learned from this event; a repeated
    // activation overwrites it.
    for (Device &d : m_devices)
        if (d.driver == e.device) {
            d.index = e.deviceIndex;
            m_output.Activated(d);
            return;
        }
}

void HostModel::Pose(const Event &e) {
    Device *d = ByIndex(e.deviceIndex);
    const bool listener = e.thread != m_frameThread;
    const vr::DriverPose_t &p = e.pose;
    // Seven doubles leave no padding in the record, which the byte comparison below relies on.
    PoseRecord now = {{p.vecPosition[0], p.vecPosition[1], p.vecPosition[2]},
                      {p.qRotation.w, p.qRotation.x, p.qRotation.y, p.qRotation.z}};
    if (d) {
        d->havePose = true;
        std::memcpy(d->position, now.position, sizeof(now.position));
        std::memcpy(d->rotation, now.rotation, sizeof(now.rotation));
        d->changed = true;
        if (listener) {
            ++d->datagrams;
            d->lastDatagram = e.time;
        }
    }
    // Each frame republishes the pose: only a change is news.
    auto last = m_lastPose.find(e.deviceIndex);
    // Compares bits, not numbers: an unchanged NaN counts as the same, while 0.0 and -0.0 count as
    // different.
    const bool same = last != m_lastPose.end() && std::memcmp(&last->second, &now, sizeof(now)) == 0;
    // A datagram's pose passes even when it repeats the last one; a frame's repeat stops here,
    // after the device's own fields were updated.
    if (!listener && same)
        return;
    m_lastPose[e.deviceIndex] = now;
    m_output.Pose(d, e.deviceIndex, now, listener);
}

void HostModel::Component(const Event &e) {
    Device *d = ByContainer(e.container);
    if (d) {
        Input in;
        in.path = e.text;
        in.scalar = e.scalar;
        d->inputs.push_back(in);
        // Keeps serial and position instead of pointers, since growing either vector would move
        // its elements and leave pointers dangling.
        m_handles[e.handle] = {d->serial, d->inputs.size() - 1};
    }
    m_output.Component(d, e);
}

void HostModel::InputUpdate(const Event &e) {
    Device *d = nullptr;
    Input *in = nullptr;
    auto it = m_handles.find(e.handle);
    if (it != m_handles.end()) {
        for (Device &candidate : m_devices)
            if (candidate.serial == it->second.first && it->second.second < candidate.inputs.size())
                d = &candidate, in = &candidate.inputs[it->second.second];
    }
    if (in) {
        in->seen = true;
        in->value = e.scalarValue;
        in->on = e.boolValue;
        d->changed = true;
        if (in->path == "/input/system/click" && e.kind == Event::kBooleanUpdated) {
            // The driver turns a held button into short pulses: count them.
            if (e.boolValue && !d->systemPressed) {
                // Only a change of state counts, so the updates true, true, false make one pulse
                // and two SystemButton calls.
                d->systemPressed = true;
                ++d->systemPulses;
                m_output.SystemButton(*d, true);
            } else if (!e.boolValue && d->systemPressed) {
                d->systemPressed = false;
                m_output.SystemButton(*d, false);
            }
        }
    }
    // Reached for every input update; device and input are both null when the handle is not known.
    m_output.InputUpdate(d, in, e);
}
