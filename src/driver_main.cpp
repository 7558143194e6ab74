/*
 * Connects the VR runtime to the phone listener and the two hand controllers. The runtime asks the
 * factory for the provider interface and gets the one static provider, whose Init sets up the
 * driver context and then starts the listener. RunFrame adds both controllers to the host on its
 * first call and runs their per-frame steps on every call. Log lines go through a helper that
 * keeps no file open between them.
 */
#include "driver_main.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "log_paths.h"

namespace {

// The host is given pointers to this object and to the controllers inside it, so they have to stay
// in place while the library is loaded.
CServerDriver g_serverDriver;

FILE *OpenLog() {
    if (FILE *f = std::fopen(platform::FirstLogPath(), "a"))
        return f;
    return std::fopen(log_paths::kLocal, "a");
}

}  // namespace

void LogToFile(const char *format, ...) {
    // Closing the file after each line gets the text out of the process's buffers before the call
    // returns.
    FILE *f = OpenLog();
    if (!f)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

extern "C" ZOLVIK_EXPORT void *HmdDriverFactory(const char *pInterfaceName, int *pReturnCode) {
    LogToFile("HmdDriverFactory called with interface: %s", pInterfaceName ? pInterfaceName : "null");
    if (pInterfaceName && std::strcmp(pInterfaceName, vr::IServerTrackedDeviceProvider_Version) == 0) {
        if (pReturnCode)
            *pReturnCode = vr::VRInitError_None;
        // The caller receives a bare void pointer and uses it as the provider interface, so the
        // cast to that base has to come first.
        return static_cast<vr::IServerTrackedDeviceProvider *>(&g_serverDriver);
    }
    if (pReturnCode)
        *pReturnCode = vr::VRInitError_Init_InterfaceNotFound;
    return nullptr;
}

CServerDriver::CServerDriver()
    : m_rightController(true),
      m_leftController(false),
      m_running(false),
      m_devicesAdded(false),
      m_listenerThread(nullptr),
      m_socket(platform::kInvalidSocket),
      m_netStarted(false) {}

vr::EVRInitError CServerDriver::Init(vr::IVRDriverContext *pDriverContext) {
    LogToFile("=== Zolvik Driver Init() called ===");
    // On failure this macro returns the error from Init, so the listener is not started without a
    // context.
    VR_INIT_SERVER_DRIVER_CONTEXT(pDriverContext);
    {
        // The listener's failure line waits for this one: the log reads in order.
        platform::LockGuard guard(m_startLogLock);
        StartListener();
        LogToFile("UDP listener thread started on port 9999");
    }
    return vr::VRInitError_None;
}

void CServerDriver::Cleanup() {
    LogToFile("Zolvik Driver Cleanup() called");
    // Stopped while the context still exists, since the packets it applies can lead to host calls.
    StopListener();
    VR_CLEANUP_SERVER_DRIVER_CONTEXT();
}

const char *const *CServerDriver::GetInterfaceVersions() { return vr::k_InterfaceVersions; }

void CServerDriver::RunFrame() {
    if (!m_devicesAdded) {
        vr::IVRServerDriverHost *host = vr::VRServerDriverHost();
        const bool right =
            host->TrackedDeviceAdded("Zolvik_Right", vr::TrackedDeviceClass_Controller, &m_rightController);
        const bool left = host->TrackedDeviceAdded("Zolvik_Left", vr::TrackedDeviceClass_Controller, &m_leftController);
        LogToFile("RunFrame: TrackedDeviceAdded Right=%d, Left=%d", right ? 1 : 0, left ? 1 : 0);
        m_devicesAdded = true;  // never retried, whatever the host answered
    }
    m_rightController.ReleaseSystemByFrame();
    m_leftController.ReleaseSystemByFrame();
    m_rightController.PublishPoseByFrame();
    m_leftController.PublishPoseByFrame();
}

bool CServerDriver::ShouldBlockStandbyMode() { return false; }

void CServerDriver::EnterStandby() {}

void CServerDriver::LeaveStandby() {}
