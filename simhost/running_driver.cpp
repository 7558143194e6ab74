/*
 * Takes a driver through its life in the simulated host: load the library, get the provider, Init,
 * run frames, Cleanup, unload. Start covers the way to the first frame, including the wait for a
 * UDP listener, and gives up at the first failing step. Init and RunFrame dereference m_provider,
 * so they need a Load that produced one.
 */
#include "running_driver.h"

#include <net.h>
#include <phone_packet_keys.h>

namespace simhost {

bool RunningDriver::Start(const std::string &path, std::string *error) {
    if (!Load(path, error))
        return false;
    if (!m_provider) {
        *error = std::string("HmdDriverFactory refused ") + vr::IServerTrackedDeviceProvider_Version +
                 ": return code " + std::to_string(m_factoryCode);
        return false;
    }
    const vr::EVRInitError init = Init();
    if (init != vr::VRInitError_None) {
        *error = "Init failed: " + std::to_string(static_cast<int>(init));
        return false;
    }
    if (!WaitForListener()) {
        *error = "nothing receives on UDP port " + std::to_string(phone_keys::kPort);
        return false;
    }
    RunFrame();
    return true;
}

// A refusing factory still yields true; the null m_provider and m_factoryCode then tell the story.
bool RunningDriver::Load(const std::string &path, std::string *error, const char *providerVersion) {
    Unload();
    if (!m_library.Load(path, error))
        return false;
    m_factoryCode = vr::VRInitError_None;
    m_provider = static_cast<vr::IServerTrackedDeviceProvider *>(m_library.Factory(providerVersion, &m_factoryCode));
    return true;
}

vr::EVRInitError RunningDriver::Init(vr::IVRDriverContext *context) {
    const vr::EVRInitError init = m_provider->Init(context ? context : m_host.Context());
    // Once set, a later failed Init does not clear it, so Stop still calls Cleanup.
    m_initialized = m_initialized || init == vr::VRInitError_None;
    return init;
}

bool RunningDriver::WaitForListener(int timeoutMs) const { return net::WaitForListener(phone_keys::kPort, timeoutMs); }

void RunningDriver::RunFrame(const std::function<void(uint32_t, vr::EVRInitError)> &onActivation) {
    m_provider->RunFrame();
    m_host.ActivateAdded(onActivation);
}

void RunningDriver::Stop() {
    if (m_initialized)
        m_provider->Cleanup();
    m_initialized = false;
}

void RunningDriver::Unload() {
    // Cleanup runs code inside the library, so it must precede the unloading.
    Stop();
    m_library.Unload();
    m_provider = nullptr;
}

}  // namespace simhost
