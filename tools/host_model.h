// zolvik-host's picture of the driver's devices, kept up to date from the
// simulated host's events, and the interface each of its outputs (live
// view, plain lines, JSON) implements to show it.
#pragma once

#include <sim_host.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log_tail.h"

struct Input {
    std::string path;
    bool scalar = false;
    bool seen = false;
    float value = 0.0f;
    bool on = false;
};

struct Device {
    std::string serial;
    int deviceClass = 0;
    vr::ITrackedDeviceServerDriver *driver = nullptr;
    uint32_t index = vr::k_unTrackedDeviceIndexInvalid;
    bool havePose = false;
    double position[3] = {0, 0, 0};
    double rotation[4] = {1, 0, 0, 0};  // w, x, y, z
    uint64_t datagrams = 0;  // poses published from the listener
    simhost::Clock::time_point lastDatagram;
    std::vector<Input> inputs;
    int systemPulses = 0;
    bool systemPressed = false;
    bool changed = false;  // since the last plain summary line

    const Input *Find(const char *path) const;
};

struct PoseRecord {
    double position[3];
    double rotation[4];
};

// What the header of every output shows.
struct HostInfo {
    std::string library;
    std::string portNote;
    // Whether the runtime would find this driver folder (its path registry),
    // a finding a line; empty when a library file was given.
    std::vector<std::string> runtimeNotes;
    double rate = 0;
    simhost::Clock::time_point start;
};

class HostModel;

// One output. Called with the model's lock held, in the order things happen.
class HostOutput {
public:
    virtual ~HostOutput() = default;
    virtual void Header(const HostInfo &) {}
    virtual void Added(const Device &) {}
    virtual void Activated(const Device &) {}
    // Only poses that are news: every datagram's, and a frame's when it moved.
    virtual void Pose(const Device *, uint32_t /*index*/, const PoseRecord &, bool /*fromListener*/) {}
    virtual void Property(const Device *, const simhost::Event &) {}
    virtual void Component(const Device *, const simhost::Event &) {}
    virtual void InputUpdate(const Device *, const Input *, const simhost::Event &) {}
    virtual void SystemButton(const Device &, bool /*pressed*/) {}
    virtual void LogLine(const std::string &) {}
    // After each frame (final: once more at the end).
    virtual void Tick(HostModel &, simhost::Clock::time_point /*now*/, bool /*final*/) {}
    virtual void Stopped() {}
};

// Fed by the observer from the listener and frame threads, read by the main
// thread; one lock guards it all.
class HostModel {
public:
    HostModel(const simhost::SimHost &host, HostOutput &output, HostInfo info);

    void Start();  // the header, and the log tail from here on
    void OnEvent(const simhost::Event &e);
    void TailLog();
    void Tick(bool final);
    void Stopped();

    // For outputs, from inside their calls.
    const HostInfo &Info() const { return m_info; }
    std::vector<Device> &Devices() { return m_devices; }
    std::string LogPlaces() const { return m_log.Describe(); }

private:
    void TailLogLocked();
    Device *ByIndex(uint32_t index);
    Device *ByContainer(vr::PropertyContainerHandle_t container);
    void Added(const simhost::Event &e);
    void Activated(const simhost::Event &e);
    void Pose(const simhost::Event &e);
    void Component(const simhost::Event &e);
    void InputUpdate(const simhost::Event &e);

    std::mutex m_mutex;
    const simhost::SimHost &m_host;
    HostOutput &m_output;
    const HostInfo m_info;
    const std::thread::id m_frameThread;  // the one that runs frames; any other is the listener
    LogTail m_log;
    std::vector<Device> m_devices;
    std::map<uint32_t, PoseRecord> m_lastPose;
    std::map<vr::VRInputComponentHandle_t, std::pair<std::string, size_t>> m_handles;
};
