// A driver library run the way the runtime runs one: loaded, Init, its
// listener up, the registration frame, and every registered device
// activated. Frames after the first go through RunFrame too. Start does it
// all; the steps are public for callers that act between them (the
// benchmarks pin the listener thread right after Init).
#pragma once

#include <string>

#include "sim_host.h"

namespace simhost {

class RunningDriver {
public:
    explicit RunningDriver(SimHost &host) : m_host(host) {}
    ~RunningDriver() { Unload(); }
    RunningDriver(const RunningDriver &) = delete;
    RunningDriver &operator=(const RunningDriver &) = delete;

    // All the steps below; on failure *error says which step and why.
    bool Start(const std::string &path, std::string *error);

    // Loads the library and asks its factory for the provider interface.
    // False with *error when the library does not load; a refusal leaves
    // Provider() null and FactoryCode() saying why.
    bool Load(const std::string &path, std::string *error,
              const char *providerVersion = vr::IServerTrackedDeviceProvider_Version);
    vr::IServerTrackedDeviceProvider *Provider() const { return m_provider; }
    int FactoryCode() const { return m_factoryCode; }

    // Init against the host (or another context); later Stop calls Cleanup.
    vr::EVRInitError Init(vr::IVRDriverContext *context = nullptr);
    // The listener binds on its own thread: datagrams sent before that are lost.
    bool WaitForListener(int timeoutMs = 2000) const;
    // A frame, then, as the runtime does after a registration, every newly
    // registered device activated with the next free index (the first frame
    // registers both controllers: right 1, left 2). onActivation hears each
    // index and what Activate returned.
    void RunFrame(const std::function<void(uint32_t, vr::EVRInitError)> &onActivation = nullptr);

    void Stop();  // Cleanup, once per successful Init
    void Unload();  // Stop, then unload the library

private:
    SimHost &m_host;
    DriverLibrary m_library;
    vr::IServerTrackedDeviceProvider *m_provider = nullptr;
    int m_factoryCode = 0;
    bool m_initialized = false;
};

}  // namespace simhost
